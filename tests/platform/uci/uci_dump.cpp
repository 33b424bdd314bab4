// Prints what a program reads of one UCI package: whether uci_load took it
// (and its error code), then every section in order with its type and name
// (after "@" for an anonymous one, whose name the library makes up), and
// every option with its value or list items, each in single quotes with
// bytes outside printable ASCII as \xNN. Each named section and option is
// also looked up by name (uci_lookup_section, uci_lookup_option_string)
// and a mismatch printed. Built against the host libuci and against
// OpenWrt's, for the tests that compare them.
//
//   uci_dump CONFDIR PACKAGE
#include <uci.h>

#include <cstdio>
#include <cstring>

namespace {

void quoted(const char *s) {
    std::putchar('\'');
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (*p < 0x20 || *p >= 0x7f || *p == '\'' || *p == '\\')
            std::printf("\\x%02x", *p);
        else
            std::putchar(*p);
    }
    std::putchar('\'');
}

void dump_option(uci_context *ctx, uci_section *s, uci_option *o) {
    if (o->type == UCI_TYPE_STRING) {
        std::printf("  option %s ", o->e.name);
        quoted(o->v.string);
        const char *again = uci_lookup_option_string(ctx, s, o->e.name);
        if (again != o->v.string)
            std::printf(" (lookup differs)");
    } else {
        std::printf("  list %s [", o->e.name);
        uci_element *e;
        const char *sep = "";
        uci_foreach_element(&o->v.list, e) {
            std::printf("%s", sep);
            quoted(e->name);
            sep = ", ";
        }
        std::printf("]");
    }
    if (uci_lookup_option(ctx, s, o->e.name) != o)
        std::printf(" (lookup differs)");
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: uci_dump CONFDIR PACKAGE\n");
        return 2;
    }
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return 1;
    uci_set_confdir(ctx, argv[1]);
    uci_package *pkg = nullptr;
    int err = uci_load(ctx, argv[2], &pkg);
    if (err != UCI_OK || !pkg) {
        std::printf("load failed: %d\n", err);
        uci_free_context(ctx);
        return 0;
    }
    std::printf("load ok\n");
    uci_element *se;
    uci_foreach_element(&pkg->sections, se) {
        uci_section *s = uci_to_section(se);
        std::printf("section %s %s%s\n", s->type, s->anonymous ? "@" : "", s->e.name);
        if (uci_lookup_section(ctx, pkg, s->e.name) != s)
            std::printf("  (section lookup differs)\n");
        uci_element *oe;
        uci_foreach_element(&s->options, oe) dump_option(ctx, s, uci_to_option(oe));
    }
    uci_unload(ctx, pkg);
    uci_free_context(ctx);
    return 0;
}
