// The public libuci calls: contexts, loading packages from the
// configuration directory, lookups and error texts.
#include <uci.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "uci_parse.h"
#include "uci_tree.h"

// Where the last parse error of a context was found (1-based), and why:
// what uci_get_errorstr() reports.
struct uci_parse_context {
    int line;
    int byte;
    const char *reason;
};

// The context as uci_alloc_context allocates it: the device's struct
// uci_context, and its parse context beside it.
struct uci_host_context {
    uci_context ctx; // first: what the program holds
    uci_parse_context parse;
};

using namespace uci_host;

namespace {

int set_error(uci_context *ctx, int err) {
    if (ctx)
        ctx->err = err;
    return err;
}

bool replace_text(char **field, const char *value) {
    char *copy = strdup(value);
    if (!copy)
        return false;
    free(*field);
    *field = copy;
    return true;
}

// A name never reaches outside the configuration directory: no leading or
// trailing slash and no ".." part (OpenWrt's libuci reads an absolute name
// as a path; the host one refuses it).
bool valid_package_name(const char *name) {
    if (!*name || name[0] == '/' || name[strlen(name) - 1] == '/')
        return false;
    for (const char *p = name; (p = strstr(p, "..")) != nullptr; p += 2) {
        if ((p == name || p[-1] == '/') && (p[2] == '\0' || p[2] == '/'))
            return false;
    }
    for (const char *p = name; *p; ++p) {
        char c = *p;
        // OpenWrt's libuci loads names with dots, colons and slashes too
        // (a slash reaches into a directory under the configuration's).
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == ':' || c == '/';
        if (!ok)
            return false;
    }
    return true;
}

// Owns a descriptor for the length of a load.
class fd_holder {
  public:
    explicit fd_holder(int fd) : fd_(fd) {}
    ~fd_holder() {
        if (fd_ >= 0)
            close(fd_);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads the whole file under a shared lock. UCI_OK, UCI_ERR_NOTFOUND or
// UCI_ERR_IO.
int read_file(const std::string &path, std::string &text) {
    fd_holder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    while (flock(fd.get(), LOCK_SH) < 0) {
        if (errno != EINTR)
            return UCI_ERR_IO;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return UCI_ERR_IO;
        if (n == 0)
            return UCI_OK;
        text.append(buf, static_cast<size_t>(n));
    }
}

const char *error_text(int err) {
    switch (err) {
    case UCI_OK:
        return "Success";
    case UCI_ERR_MEM:
        return "Out of memory";
    case UCI_ERR_INVAL:
        return "Invalid argument";
    case UCI_ERR_NOTFOUND:
        return "Entry not found";
    case UCI_ERR_IO:
        return "I/O error";
    case UCI_ERR_PARSE:
        return "Parse error";
    case UCI_ERR_DUPLICATE:
        return "Duplicate entry";
    default:
        return "Unknown error";
    }
}

std::string describe(const uci_context *ctx, const char *prefix) {
    std::string s;
    if (prefix) {
        s += prefix;
        s += ": ";
    }
    int err = ctx ? ctx->err : UCI_ERR_INVAL;
    s += error_text(err);
    if (ctx && err == UCI_ERR_PARSE && ctx->pctx->reason) {
        char where[96];
        snprintf(where, sizeof where, " at line %d, byte %d", ctx->pctx->line, ctx->pctx->byte);
        s += " (";
        s += ctx->pctx->reason;
        s += ")";
        s += where;
    }
    return s;
}

} // namespace

extern "C" {

uci_context *uci_alloc_context(void) {
    auto *host = static_cast<uci_host_context *>(calloc(1, sizeof(uci_host_context)));
    if (!host)
        return nullptr;
    uci_context *ctx = &host->ctx;
    ctx->pctx = &host->parse;
    uci_list_init(&ctx->root);
    const char *dir = getenv("UCI_CONFIG_DIR");
    ctx->confdir = strdup(dir && *dir ? dir : UCI_CONFDIR);
    ctx->savedir = strdup(UCI_SAVEDIR);
    ctx->flags = UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA;
    if (!ctx->confdir || !ctx->savedir) {
        uci_free_context(ctx);
        return nullptr;
    }
    return ctx;
}

void uci_free_context(uci_context *ctx) {
    if (!ctx)
        return;
    uci_element *e, *tmp;
    uci_foreach_element_safe(&ctx->root, tmp, e) {
        free_package(uci_to_package(e));
    }
    free(ctx->confdir);
    free(ctx->savedir);
    free(reinterpret_cast<uci_host_context *>(ctx));
}

int uci_set_confdir(uci_context *ctx, const char *dir) {
    if (!ctx || !dir || !*dir)
        return set_error(ctx, UCI_ERR_INVAL);
    return set_error(ctx, replace_text(&ctx->confdir, dir) ? UCI_OK : UCI_ERR_MEM);
}

int uci_set_savedir(uci_context *ctx, const char *dir) {
    if (!ctx || !dir || !*dir)
        return set_error(ctx, UCI_ERR_INVAL);
    return set_error(ctx, replace_text(&ctx->savedir, dir) ? UCI_OK : UCI_ERR_MEM);
}

int uci_load(uci_context *ctx, const char *name, uci_package **package) {
    if (!ctx)
        return UCI_ERR_INVAL;
    ctx->pctx->reason = nullptr;
    if (!name || !valid_package_name(name))
        return set_error(ctx, UCI_ERR_INVAL);
    if (name[0] == '.')
        return set_error(ctx, UCI_ERR_NOTFOUND); // a hidden file is no package (OpenWrt's too)
    uci_element *e;
    uci_foreach_element(&ctx->root, e) {
        if (strcmp(e->name, name) == 0)
            return set_error(ctx, UCI_ERR_DUPLICATE);
    }
    std::string path = std::string(ctx->confdir) + "/" + name;
    std::string text;
    int rc = read_file(path, text);
    if (rc != UCI_OK)
        return set_error(ctx, rc);
    parsed_package model;
    parse_error perr;
    if (!parse_uci_text(text.data(), text.size(), model, perr)) {
        ctx->pctx->line = perr.line;
        ctx->pctx->byte = perr.byte;
        ctx->pctx->reason = perr.reason;
        return set_error(ctx, UCI_ERR_PARSE);
    }
    uci_package *p = build_package(ctx, name, path.c_str(), model);
    if (!p)
        return set_error(ctx, UCI_ERR_MEM);
    uci_list_add_tail(&ctx->root, &p->e.list);
    if (package)
        *package = p;
    return set_error(ctx, UCI_OK);
}

int uci_unload(uci_context *ctx, uci_package *p) {
    if (!ctx || !p || p->ctx != ctx)
        return set_error(ctx, UCI_ERR_INVAL);
    free_package(p);
    return set_error(ctx, UCI_OK);
}

int uci_lookup_next(uci_context *ctx, uci_element **e, uci_list *list, const char *name) {
    if (!ctx || !e || !list || !name)
        return set_error(ctx, UCI_ERR_INVAL);
    uci_element *it;
    uci_foreach_element(list, it) {
        if (strcmp(it->name, name) == 0) {
            *e = it;
            return set_error(ctx, UCI_OK);
        }
    }
    return set_error(ctx, UCI_ERR_NOTFOUND);
}

void uci_perror(uci_context *ctx, const char *prefix) {
    std::string s = describe(ctx, prefix);
    fprintf(stderr, "%s\n", s.c_str());
}

void uci_get_errorstr(uci_context *ctx, char **dest, const char *prefix) {
    if (!dest)
        return;
    *dest = strdup(describe(ctx, prefix).c_str());
}

} // extern "C"
