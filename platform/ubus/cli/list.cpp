// "ubus list [PATH]": paths, or with -v each path's id and method signatures.
#include "cli.h"

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <cstdio>
#include <cstdlib>

namespace {

const char *type_word(uint32_t type) {
    switch (type) {
    case BLOBMSG_TYPE_INT8:
        return "Boolean";
    case BLOBMSG_TYPE_INT32:
        return "Integer";
    case BLOBMSG_TYPE_STRING:
        return "String";
    case BLOBMSG_TYPE_ARRAY:
        return "Array";
    case BLOBMSG_TYPE_TABLE:
        return "Table";
    default:
        return "(unknown)";
    }
}

// One line per method: TAB "name":{"arg":"Type",...}, the JSON of a table
// of the argument type words.
void print_signature(blob_attr *signature) {
    blob_attr *method;
    size_t rem;
    blob_for_each_attr(method, signature, rem) {
        blob_buf b{};
        blob_buf_init(&b, 0);
        void *table = blobmsg_open_table(&b, blobmsg_name(method));
        blob_attr *arg;
        size_t arg_rem;
        blobmsg_for_each_attr(arg, method, arg_rem) {
            if (blobmsg_type(arg) == BLOBMSG_TYPE_INT32)
                blobmsg_add_string(&b, blobmsg_name(arg), type_word(blobmsg_get_u32(arg)));
        }
        blobmsg_close_table(&b, table);
        char *line = blobmsg_format_json(static_cast<blob_attr *>(blob_data(b.head)), false);
        if (line)
            std::printf("\t%s\n", line);
        std::free(line);
        blob_buf_free(&b);
    }
}

void print_object(ubus_context *, ubus_object_data *obj, void *priv) {
    const auto *opt = static_cast<const cli_options *>(priv);
    if (!opt->verbose || opt->simple) {
        std::printf("%s\n", obj->path);
        return;
    }
    std::printf("'%s' @%08x\n", obj->path, obj->id);
    if (obj->signature)
        print_signature(obj->signature);
}

} // namespace

int cli_list(ubus_context *ctx, const cli_options &opt, int argc, char **argv) {
    if (argc > 1)
        return -2;
    return ubus_lookup(ctx, argc ? argv[0] : nullptr, print_object,
                       const_cast<cli_options *>(&opt));
}
