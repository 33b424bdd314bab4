/*
 * Host stand-in for OpenWrt's libuci: the read-only subset the programs use.
 *
 * A context loads packages from its configuration directory, one file per
 * package, and keeps them as trees of elements: package -> sections (in file
 * order) -> options (in file order) -> list items. Every element is owned by
 * the context; uci_unload() frees one package, uci_free_context() frees the
 * context with every package still loaded. Pointers into a package are valid
 * until it is unloaded.
 *
 * Host behaviour that differs from the device:
 *  - the configuration directory is $UCI_CONFIG_DIR when that variable is set
 *    and not empty, else /etc/config; uci_set_confdir() still overrides it;
 *  - no saved deltas are merged in after loading (the save directory is kept
 *    for the field's sake only), so nothing under /tmp/.uci can leak in;
 *  - parsing is always strict: any syntax error fails the whole load.
 *
 * Syntax read (one command per line, leading blanks ignored):
 *   package NAME | config TYPE [NAME] | option NAME VALUE | list NAME VALUE
 *   (also p, c, o, l). '#' outside quotes starts a comment, also inside an
 *   unquoted word. 'single' quotes are literal; inside "double" quotes a
 *   backslash makes the next character literal. Outside quotes a backslash
 *   also makes the next character literal. A backslash right before a line
 *   end continues the line (both are dropped); a quoted value may span
 *   lines and keeps its line ends. Adjacent pieces join into one word.
 *   A file holding a NUL byte is a parse error. "config TYPE ''" (an empty
 *   name) makes an anonymous section. "package NAME" is checked and
 *   otherwise ignored: a package is named by the name it was loaded under.
 */
#ifndef TAV_HOST_UCI_H
#define TAV_HOST_UCI_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UCI_CONFDIR "/etc/config"
#define UCI_SAVEDIR "/tmp/.uci"

enum {
    UCI_OK = 0,
    UCI_ERR_MEM = 1,
    UCI_ERR_INVAL = 2,
    UCI_ERR_NOTFOUND = 3,
    UCI_ERR_IO = 4,
    UCI_ERR_PARSE = 5,
    UCI_ERR_DUPLICATE = 6,
    UCI_ERR_UNKNOWN = 7,
    UCI_ERR_LAST = 8
};

enum uci_type {
    UCI_TYPE_DELTA = 1,
    UCI_TYPE_PACKAGE = 2,
    UCI_TYPE_SECTION = 3,
    UCI_TYPE_OPTION = 4,
    UCI_TYPE_BACKEND = 6,
    UCI_TYPE_ITEM = 7
};

enum uci_option_type { UCI_TYPE_STRING = 0, UCI_TYPE_LIST = 1 };

enum uci_flags {
    UCI_FLAG_STRICT = (1 << 0),
    UCI_FLAG_PERROR = (1 << 1),
    UCI_FLAG_EXPORT_NAME = (1 << 2),
    UCI_FLAG_SAVED_DELTA = (1 << 3)
};

/* Circular doubly linked list; the head lives in the parent. */
struct uci_list {
    struct uci_list *next;
    struct uci_list *prev;
};

struct uci_element {
    struct uci_list list;
    enum uci_type type;
    /* package, section or option name; for a list item, its value */
    char *name;
};

struct uci_parse_context;

struct uci_context {
    struct uci_list root; /* loaded packages */
    char *confdir;
    char *savedir;
    int flags;
    int err;
    /* internal: where the last parse error was found, and why */
    struct uci_parse_context *pctx;
};

struct uci_package {
    struct uci_element e;
    struct uci_list sections;
    struct uci_context *ctx;
    bool has_delta;
    char *path;
};

struct uci_section {
    struct uci_element e;
    struct uci_list options;
    struct uci_package *package;
    bool anonymous;
    char *type;
};

struct uci_option {
    struct uci_element e;
    struct uci_section *section;
    enum uci_option_type type;
    union {
        struct uci_list list; /* UCI_TYPE_LIST: items, each value in e.name */
        char *string;         /* UCI_TYPE_STRING */
    } v;
};

#ifndef container_of
#define container_of(ptr, type, member) ((type *)(((char *)(ptr)) - offsetof(type, member)))
#endif

#define list_to_element(ptr) container_of(ptr, struct uci_element, list)
#define uci_to_package(ptr) container_of(ptr, struct uci_package, e)
#define uci_to_section(ptr) container_of(ptr, struct uci_section, e)
#define uci_to_option(ptr) container_of(ptr, struct uci_option, e)

#define uci_list_empty(l) ((l)->next == (l))

#define uci_foreach_element(_list, _ptr)                                                           \
    for (_ptr = list_to_element((_list)->next); &_ptr->list != (_list);                            \
         _ptr = list_to_element(_ptr->list.next))

#define uci_foreach_element_safe(_list, _tmp, _ptr)                                                \
    for (_ptr = list_to_element((_list)->next), _tmp = list_to_element(_ptr->list.next);           \
         &_ptr->list != (_list); _ptr = _tmp, _tmp = list_to_element(_ptr->list.next))

/* A new context: confdir as above, savedir /tmp/.uci, strict mode. NULL when
 * out of memory. */
struct uci_context *uci_alloc_context(void);

/* Frees the context and every package still loaded in it. NULL is a no-op. */
void uci_free_context(struct uci_context *ctx);

/* Copies dir as the directory later loads read from. */
int uci_set_confdir(struct uci_context *ctx, const char *dir);
int uci_set_savedir(struct uci_context *ctx, const char *dir);

/* Loads <confdir>/<name>. name must be a bare package name of letters,
 * digits, '_' and '-' (UCI_ERR_INVAL otherwise). UCI_ERR_NOTFOUND when the
 * file does not exist, UCI_ERR_IO when it cannot be read, UCI_ERR_PARSE on a
 * syntax error (nothing is kept), UCI_ERR_DUPLICATE when a package of that
 * name is loaded already (*package is then left alone). On success *package
 * (when package is not NULL) points at the package, owned by ctx. */
int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package);

/* Frees one package of ctx; every pointer into it becomes invalid. */
int uci_unload(struct uci_context *ctx, struct uci_package *p);

/* Finds the element called name in list (&ctx->root, &pkg->sections or
 * &sec->options). 0 and *e set, or UCI_ERR_NOTFOUND; also stored in
 * ctx->err. */
int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
                    const char *name);

/* Writes "prefix: <error text>" and a line end to standard error. */
void uci_perror(struct uci_context *ctx, const char *prefix);

/* As uci_perror, into a malloc'd text that the caller frees. */
void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix);

static inline struct uci_package *uci_lookup_package(struct uci_context *ctx, const char *name) {
    struct uci_element *e = NULL;
    if (uci_lookup_next(ctx, &e, &ctx->root, name) == 0)
        return uci_to_package(e);
    return NULL;
}

static inline struct uci_section *uci_lookup_section(struct uci_context *ctx, struct uci_package *p,
                                                     const char *name) {
    struct uci_element *e = NULL;
    if (uci_lookup_next(ctx, &e, &p->sections, name) == 0)
        return uci_to_section(e);
    return NULL;
}

static inline struct uci_option *uci_lookup_option(struct uci_context *ctx, struct uci_section *s,
                                                   const char *name) {
    struct uci_element *e = NULL;
    if (uci_lookup_next(ctx, &e, &s->options, name) == 0)
        return uci_to_option(e);
    return NULL;
}

/* The option's text; NULL when it is missing or a list. */
static inline const char *uci_lookup_option_string(struct uci_context *ctx, struct uci_section *s,
                                                   const char *name) {
    struct uci_option *o = uci_lookup_option(ctx, s, name);
    if (!o || o->type != UCI_TYPE_STRING)
        return NULL;
    return o->v.string;
}

#ifdef __cplusplus
}
#endif

#endif /* TAV_HOST_UCI_H */
