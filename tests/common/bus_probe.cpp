// A program kept on the bus by the connection keeper, with its messages on
// standard output. Registers the object NAME (default "keeper") whose method
// "id" replies the object's id and the connection's client id. Prints
// "bus_connect <status>" after start-up and serves until SIGTERM.
#include "bus.h"

#include <cstdarg>
#include <cstdio>

namespace {

void print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
}

const bus_messages messages = {print, "Failed to connect to ubus\n", "Failed to add keeper: %s\n"};

blob_buf g_reply;

int reply_id(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *,
             blob_attr *) {
    blob_buf_init(&g_reply, 0);
    blobmsg_add_u32(&g_reply, "object_id", obj->id);
    blobmsg_add_u32(&g_reply, "client_id", ctx->local_id);
    ubus_send_reply(ctx, req, g_reply.head);
    return 0;
}

const ubus_method methods[] = {UBUS_METHOD_NOARG("id", reply_id)};
ubus_object_type type = UBUS_OBJECT_TYPE("keeper", methods);

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    ubus_object obj{};
    obj.name = argc > 1 ? argv[1] : "keeper";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = ARRAY_SIZE(methods);

    uloop_init();
    std::printf("bus_connect %d\n", bus_connect(&obj, &messages));
    uloop_run();
    bus_release();
    blob_buf_free(&g_reply);
    uloop_done();
    return 0;
}
