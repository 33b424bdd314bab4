// The bus connection keeper (interface in bus.h). Process-wide state: the
// program has one connection and one object.
#include "bus.h"

namespace {

// After a failed reconnection, the next attempt waits this long.
constexpr int RETRY_SECONDS = 2;

ubus_context *g_bus;
const bus_messages *g_bus_messages;
uloop_timeout g_retry_timer;
uint64_t g_reconnections;

// One attempt; the retry timer calls it again while it fails. The library's
// reconnection registers the objects of the connection again.
void bus_reconnect(uloop_timeout *) {
    if (ubus_reconnect(g_bus, nullptr) != 0) {
        g_bus_messages->print("failed to reconnect, trying again in %d seconds\n", RETRY_SECONDS);
        uloop_timeout_set(&g_retry_timer, RETRY_SECONDS * 1000);
        return;
    }
    ++g_reconnections;
    g_bus_messages->print("reconnected to ubus, new id: %08x\n", g_bus->local_id);
    uloop_fd_add(&g_bus->sock, ULOOP_READ | ULOOP_BLOCKING);
}

void bus_lost(ubus_context *) {
    bus_reconnect(nullptr);
}

} // namespace

int bus_connect(struct ubus_object *object, const bus_messages *messages) {
    g_bus_messages = messages;
    g_retry_timer.cb = bus_reconnect;
    g_bus = ubus_connect(nullptr);
    if (!g_bus) {
        messages->print("%s", messages->no_connection); // a plain line: no arguments to format
        return -1;
    }
    g_bus->connection_lost = bus_lost;
    uloop_fd_add(&g_bus->sock, ULOOP_READ | ULOOP_BLOCKING);
    int status = ubus_add_object(g_bus, object);
    if (status != 0)
        messages->print(messages->add_failed, ubus_strerror(status));
    return status;
}

struct ubus_context *bus_context() {
    return g_bus;
}

uint64_t bus_reconnections() {
    return g_reconnections;
}

void bus_release() {
    if (g_retry_timer.pending)
        uloop_timeout_cancel(&g_retry_timer);
    if (!g_bus)
        return;
    ubus_free(g_bus);
    g_bus = nullptr;
}
