#include "bus_object.h"

#include "bus.h"
#include "options.h"
#include "receive.h"
#include "send.h"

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

struct ubus_method methods[2];
struct ubus_object_type object_type;
struct ubus_object tavdis_object;

// Filled field by field: the structs' other members differ between library
// versions.
void fill_object() {
    methods[0].name = "send";
    methods[0].handler = on_send;
    methods[1].name = "request";
    methods[1].handler = on_request;
    object_type.name = "tavdis";
    object_type.methods = methods;
    object_type.n_methods = 2;
    tavdis_object.name = "tavdis";
    tavdis_object.type = &object_type;
    tavdis_object.methods = methods;
    tavdis_object.n_methods = 2;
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
