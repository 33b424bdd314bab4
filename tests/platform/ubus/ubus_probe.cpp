// A bus object for the tests of the host bus: registers NAME and NAME.sub
// (NAME defaults to "probe") on the default socket, prints
// "ready <object id> <client id>" and serves until SIGTERM. The socket is
// $UBUS_SOCKET when set: OpenWrt's libubus reads no environment, so the
// probe passes it on, and the same source builds against either library.
// When the daemon goes away the probe waits; a line on standard input (a
// pipe) then makes it reconnect (ubus_reconnect, which publishes its objects
// again) and print "reconnected <status> <object id>".
//
// Methods of NAME:
//   echo         replies with its arguments as they came
//   types        replies with the arguments' structure, each value replaced
//                by its type name ("int32", "table", ...)
//   parse        parses "msg" (string) and "n" (int32); replies which were
//                found and blobmsg_parse's result
//   multi        replies "count" times (int32, default 2) with {"index": i}
//   fail         returns "code" (default 2) without replying
//   fail_reply   replies {"partial": true}, then returns "code" (default 4)
//   hang         sleeps "ms" (default 2000) before returning 0
//   whoami       replies the object id and the client id
//   samples      replies fixed values that JSON input cannot make
//   sig          declares one argument of every policy type
//   masked       declares three arguments and publishes the first and last
#include <libubus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

blob_buf g_reply;

const char *type_name(int type) {
    static const char *const names[] = {"unspec", "array", "table", "string", "int64",
                                        "int32",  "int16", "bool",  "double"};
    return type >= 0 && type <= BLOBMSG_TYPE_DOUBLE ? names[type] : "unknown";
}

// The children of a table or array (or, for the call's message, of the
// message itself: top is true). Only iterators that mean the same in
// OpenWrt's libubox are used: its blob_for_each_attr_len takes the container
// and a bound, not the first child and a length as the host one does.
void add_types(blob_attr *container, bool top, bool array) {
    blob_attr *pos;
    size_t rem;
    auto add_one = [array](blob_attr *a) {
        const char *name = array ? nullptr : blobmsg_name(a);
        int type = blobmsg_type(a);
        if (type == BLOBMSG_TYPE_TABLE || type == BLOBMSG_TYPE_ARRAY) {
            void *c = blobmsg_open_nested(&g_reply, name, type == BLOBMSG_TYPE_ARRAY);
            add_types(a, false, type == BLOBMSG_TYPE_ARRAY);
            blob_nest_end(&g_reply, c);
        } else {
            blobmsg_add_string(&g_reply, name, type_name(type));
        }
    };
    if (top) {
        blob_for_each_attr(pos, container, rem) add_one(pos);
    } else {
        blobmsg_for_each_attr(pos, container, rem) add_one(pos);
    }
}

int32_t int_arg(blob_attr *msg, const char *name, int32_t fallback) {
    const blobmsg_policy policy[] = {{name, BLOBMSG_TYPE_INT32}};
    blob_attr *tb[1];
    blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg));
    return tb[0] ? int32_t(blobmsg_get_u32(tb[0])) : fallback;
}

int reply(ubus_context *ctx, ubus_request_data *req) {
    return ubus_send_reply(ctx, req, g_reply.head);
}

int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    blob_buf_init(&g_reply, 0);
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, msg, rem) blobmsg_add_blob(&g_reply, pos);
    return reply(ctx, req);
}

int types(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    blob_buf_init(&g_reply, 0);
    add_types(msg, true, false);
    return reply(ctx, req);
}

enum { PARSE_MSG, PARSE_N, __PARSE_MAX };
const blobmsg_policy parse_policy[] = {
    {"msg", BLOBMSG_TYPE_STRING},
    {"n", BLOBMSG_TYPE_INT32},
};
static_assert(ARRAY_SIZE(parse_policy) == __PARSE_MAX, "one entry per argument");

int parse(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    blob_attr *tb[__PARSE_MAX];
    int ret = blobmsg_parse(parse_policy, __PARSE_MAX, tb, blob_data(msg), blob_len(msg));
    blob_buf_init(&g_reply, 0);
    blobmsg_add_u32(&g_reply, "parse_ret", uint32_t(ret));
    blobmsg_add_u8(&g_reply, "msg_found", tb[PARSE_MSG] != nullptr);
    blobmsg_add_u8(&g_reply, "n_found", tb[PARSE_N] != nullptr);
    return reply(ctx, req);
}

int multi(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    int32_t count = int_arg(msg, "count", 2);
    for (int32_t i = 0; i < count; i++) {
        blob_buf_init(&g_reply, 0);
        blobmsg_add_u32(&g_reply, "index", uint32_t(i));
        reply(ctx, req);
    }
    return 0;
}

int fail(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
    return int_arg(msg, "code", UBUS_STATUS_INVALID_ARGUMENT);
}

int fail_reply(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
               blob_attr *msg) {
    blob_buf_init(&g_reply, 0);
    blobmsg_add_u8(&g_reply, "partial", 1);
    reply(ctx, req);
    return int_arg(msg, "code", UBUS_STATUS_NOT_FOUND);
}

int hang(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
    usleep(useconds_t(int_arg(msg, "ms", 2000)) * 1000);
    return 0;
}

int whoami(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *, blob_attr *) {
    blob_buf_init(&g_reply, 0);
    blobmsg_add_u32(&g_reply, "object_id", obj->id);
    blobmsg_add_u32(&g_reply, "client_id", ctx->local_id);
    return reply(ctx, req);
}

int samples(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
    blob_buf_init(&g_reply, 0);
    blobmsg_add_u16(&g_reply, "u16", 65535);
    blobmsg_add_u64(&g_reply, "s64", uint64_t(-9000000000LL));
    blobmsg_add_u8(&g_reply, "byte5", 5);
    blobmsg_add_u8(&g_reply, "byte0", 0);
    blobmsg_add_double(&g_reply, "huge", 1e20);
    blobmsg_add_double(&g_reply, "tiny", 0.000001234);
    blobmsg_add_field(&g_reply, BLOBMSG_TYPE_UNSPEC, "nothing", nullptr, 0);
    blobmsg_add_string(&g_reply, "text", "a/b \xc3\xa9 \x0c\x1f\b\r\t");
    void *a = blobmsg_open_array(&g_reply, "empty_array");
    blobmsg_close_array(&g_reply, a);
    return reply(ctx, req);
}

int nothing(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    return 0;
}

const blobmsg_policy sig_policy[] = {
    {"b", BLOBMSG_TYPE_BOOL},  {"i", BLOBMSG_TYPE_INT32},  {"s", BLOBMSG_TYPE_STRING},
    {"a", BLOBMSG_TYPE_ARRAY}, {"t", BLOBMSG_TYPE_TABLE},  {"l", BLOBMSG_TYPE_INT64},
    {"h", BLOBMSG_TYPE_INT16}, {"d", BLOBMSG_TYPE_DOUBLE}, {"u", BLOBMSG_TYPE_UNSPEC},
};
const blobmsg_policy masked_policy[] = {
    {"first", BLOBMSG_TYPE_STRING},
    {"second", BLOBMSG_TYPE_STRING},
    {"third", BLOBMSG_TYPE_INT32},
};

const ubus_method methods[] = {
    UBUS_METHOD_NOARG("echo", echo),
    UBUS_METHOD_NOARG("types", types),
    UBUS_METHOD("parse", parse, parse_policy),
    UBUS_METHOD_NOARG("multi", multi),
    UBUS_METHOD_NOARG("fail", fail),
    UBUS_METHOD_NOARG("fail_reply", fail_reply),
    UBUS_METHOD_NOARG("hang", hang),
    UBUS_METHOD_NOARG("whoami", whoami),
    UBUS_METHOD_NOARG("samples", samples),
    UBUS_METHOD("sig", nothing, sig_policy),
    UBUS_METHOD_MASK("masked", nothing, masked_policy, (1 << 0) | (1 << 2)),
};
ubus_object_type type = UBUS_OBJECT_TYPE("probe", methods);

const ubus_method sub_methods[] = {UBUS_METHOD_NOARG("whoami", whoami)};
ubus_object_type sub_type = UBUS_OBJECT_TYPE("probe.sub", sub_methods);

ubus_context *g_ctx;
ubus_object *g_obj;

// The daemon went away: the probe waits, off the loop, for its line.
void on_lost(ubus_context *ctx) {
    uloop_fd_delete(&ctx->sock);
}

void on_stdin(uloop_fd *fd, unsigned int) {
    char line[64];
    ssize_t n = read(fd->fd, line, sizeof(line));
    if (n <= 0) {
        uloop_fd_delete(fd);
        return;
    }
    int status = ubus_reconnect(g_ctx, std::getenv("UBUS_SOCKET"));
    if (status == 0)
        ubus_add_uloop(g_ctx);
    std::printf("reconnected %d %08x\n", status, g_obj->id);
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const char *name = argc > 1 ? argv[1] : "probe";
    char sub_name[256];
    std::snprintf(sub_name, sizeof(sub_name), "%s.sub", name);

    ubus_object obj{};
    obj.name = name;
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = ARRAY_SIZE(methods);
    ubus_object sub{};
    sub.name = sub_name;
    sub.type = &sub_type;
    sub.methods = sub_methods;
    sub.n_methods = ARRAY_SIZE(sub_methods);

    uloop_init();
    ubus_context *ctx = ubus_connect(std::getenv("UBUS_SOCKET"));
    if (!ctx) {
        std::fprintf(stderr, "ubus_probe: cannot connect\n");
        return 1;
    }
    int status = ubus_add_object(ctx, &obj);
    if (status == 0)
        status = ubus_add_object(ctx, &sub);
    if (status != 0) {
        std::fprintf(stderr, "ubus_probe: %s\n", ubus_strerror(status));
        ubus_free(ctx);
        return 1;
    }
    ubus_add_uloop(ctx);
    g_ctx = ctx;
    ctx->connection_lost = on_lost;
    g_obj = &obj;
    // Standard input is watched only when it is a pipe: a terminal's would
    // be made non-blocking under the shell, and a background probe stopped.
    uloop_fd input{};
    input.fd = 0;
    input.cb = on_stdin;
    struct stat in;
    if (fstat(0, &in) == 0 && S_ISFIFO(in.st_mode))
        uloop_fd_add(&input, ULOOP_READ);
    std::printf("ready %08x %08x\n", obj.id, ctx->local_id);
    uloop_run();
    ubus_free(ctx);
    blob_buf_free(&g_reply);
    uloop_done();
    return 0;
}
