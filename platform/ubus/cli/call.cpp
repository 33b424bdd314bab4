// "ubus call OBJECT METHOD [JSON]": every reply printed as one JSON document.
#include "cli.h"

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <cstdio>
#include <cstdlib>

namespace {

void print_reply(ubus_request *req, int, blob_attr *msg) {
    const auto *opt = static_cast<const cli_options *>(req->priv);
    char *text = blobmsg_format_json_indent(msg, true, opt->simple ? -1 : 0);
    if (text)
        std::printf("%s\n", text);
    std::free(text);
}

// Owns the argument buffer.
struct message {
    blob_buf b{};
    ~message() { blob_buf_free(&b); }
};

} // namespace

int cli_call(ubus_context *ctx, const cli_options &opt, int argc, char **argv) {
    if (argc < 2 || argc > 3)
        return -2;
    message args;
    blob_buf_init(&args.b, 0);
    if (argc == 3 && !blobmsg_add_json_from_string(&args.b, argv[2]))
        return cli_call_failed(opt, UBUS_STATUS_PARSE_ERROR, argc, argv);

    uint32_t id;
    int status = ubus_lookup_id(ctx, argv[0], &id);
    if (status)
        return status;
    status = ubus_invoke(ctx, id, argv[1], args.b.head, print_reply,
                         const_cast<cli_options *>(&opt), opt.timeout_s * 1000);
    return cli_call_failed(opt, status, argc, argv);
}
