#include "uci_option.h"

#include <cstring>
#include <uci.h>

namespace {

// Owns one UCI context; freeing it also frees every package loaded in it.
class uci_context_holder {
  public:
    uci_context_holder() : ctx_(uci_alloc_context()) {}
    ~uci_context_holder() {
        if (ctx_)
            uci_free_context(ctx_);
    }
    uci_context_holder(const uci_context_holder &) = delete;
    uci_context_holder &operator=(const uci_context_holder &) = delete;

    uci_context *get() const { return ctx_; }

  private:
    uci_context *ctx_;
};

// The text of the single-valued option `name` of section s, or nullptr.
const char *option_text(uci_context *ctx, uci_section *s, const char *name) {
    uci_element *e = nullptr;
    if (uci_lookup_next(ctx, &e, &s->options, name) != UCI_OK)
        return nullptr;
    uci_option *o = uci_to_option(e);
    if (o->type != UCI_TYPE_STRING)
        return nullptr;
    return o->v.string;
}

// Finds the text of the option and hands it to take(text, length), which
// gives the status; the text lives only during the call.
template <typename Take>
uci_option_status with_option(const char *package, const char *section, const char *option,
                              Take take) {
    uci_context_holder ctx;
    if (!ctx.get())
        return uci_option_missing;
    uci_package *pkg = nullptr;
    if (uci_load(ctx.get(), package, &pkg) != UCI_OK || !pkg)
        return uci_option_missing;
    uci_option_status status = uci_option_missing;
    uci_element *e;
    uci_foreach_element(&pkg->sections, e) {
        if (strcmp(e->name, section) != 0)
            continue;
        const char *text = option_text(ctx.get(), uci_to_section(e), option);
        if (!text)
            continue;
        status = take(text, strlen(text));
        if (status == uci_option_found)
            break;
    }
    uci_unload(ctx.get(), pkg);
    return status;
}

} // namespace

uci_option_status read_uci_option_status(const char *package, const char *section,
                                         const char *option, char *dest, size_t dest_size) {
    return with_option(package, section, option, [&](const char *text, size_t len) {
        if (len >= dest_size)
            return uci_option_too_long;
        memcpy(dest, text, len + 1);
        return uci_option_found;
    });
}

int read_uci_option(const char *package, const char *section, const char *option, char *dest,
                    size_t dest_size) {
    if (dest_size == 0)
        return -1;
    uci_option_status status =
        with_option(package, section, option, [&](const char *text, size_t len) {
            if (len >= dest_size)
                len = dest_size - 1;
            memcpy(dest, text, len);
            dest[len] = '\0';
            return uci_option_found;
        });
    return status == uci_option_found ? 0 : -1;
}
