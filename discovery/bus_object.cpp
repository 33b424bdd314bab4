#include "bus_object.h"

#include "bus.h"
#include "options.h"
#include "receive.h"
#include "send.h"
#include "status_reply.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Neither method reads its arguments or reports the send: status 0 always.
int on_send(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
            struct blob_attr *) {
    broadcast_announcement();
    return 0;
}

int on_request(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
               const char *, struct blob_attr *) {
    broadcast_request();
    return 0;
}

// A reply message, freed with its owner.
class reply_buffer {
  public:
    reply_buffer() = default;
    ~reply_buffer() { blob_buf_free(&buf_); }
    reply_buffer(const reply_buffer &) = delete;
    reply_buffer &operator=(const reply_buffer &) = delete;
    struct blob_buf *get() {
        return &buf_;
    }

  private:
    struct blob_buf buf_ {};
};

// The daemon's figures for whoever runs it; arguments are ignored like those
// of the other two. A reply that cannot be sent gives the library's status.
int on_status(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
              const char *, struct blob_attr *) {
    reply_buffer reply;
    blob_buf_init(reply.get(), 0);
    put_status(reply.get(), monotonic_seconds());
    return ubus_send_reply(ctx, req, reply.get()->head);
}

constexpr int method_count = 3;
struct ubus_method methods[method_count];
struct ubus_object_type object_type;
struct ubus_object tavdis_object;

// Filled field by field: the structs' other members differ between library
// versions.
void fill_object() {
    methods[0].name = "send";
    methods[0].handler = on_send;
    methods[1].name = "request";
    methods[1].handler = on_request;
    methods[2].name = "status";
    methods[2].handler = on_status;
    object_type.name = "tavdis";
    object_type.methods = methods;
    object_type.n_methods = method_count;
    tavdis_object.name = "tavdis";
    tavdis_object.type = &object_type;
    tavdis_object.methods = methods;
    tavdis_object.n_methods = method_count;
}

__attribute__((format(printf, 1, 2))) void print_stdout(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

const bus_messages messages = {print_stdout, "Failed to connect to ubus\n",
                               "Failed to add tavdis: %s\n"};

} // namespace

int bus_init() {
    fill_object();
    const int rc = bus_connect(&tavdis_object, &messages);
    if (rc == -1)
        return -1;
    if (g_tavdis_mode == tavdis_mode_controller)
        broadcast_announcement();
    else
        request_timer_start();
    return rc;
}
