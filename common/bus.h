// The bus connection keeper: one ubus connection per program with one
// object, kept in the event loop and reconnected at once after a loss, then
// every 2 seconds until the bus daemon is back.
#pragma once

#include "ubox.h"
#include <libubus.h>

#include <cstddef>
#include <cstdint>

// The largest message that the bus daemon passes on: 1 MiB of content (the
// frame's 8-byte header comes on top).
// OpenWrt's ubusd and libubus are built with this limit (ubus's own build
// defines UBUS_MAX_MSGLEN as 1048576; no installed header declares it), and
// a longer message is refused, so a reply built beyond it never arrives.
constexpr size_t bus_message_max = 1024 * 1024;

// Where a program's keeper messages go and how two of them read. print gets
// a printf format and its arguments; the texts are formats as well.
struct bus_messages {
    void (*print)(const char *format, ...) __attribute__((format(printf, 1, 2)));
    const char *no_connection; // e.g. "Failed to connect to ubus\n"
    const char *add_failed;    // e.g. "Failed to add tavac mqtt: %s\n", given ubus_strerror()
};

// Connects to the default bus socket, installs the lost handler, adds the
// socket to the loop (ULOOP_READ | ULOOP_BLOCKING) and registers object.
// Gives -1 without a connection (no retry is ever made then), otherwise the
// registration status (0 or the bus library's code). uloop_init() must have
// run. messages must outlive the connection.
int bus_connect(struct ubus_object *object, const bus_messages *messages);

// The connection, or null before a successful bus_connect.
struct ubus_context *bus_context();

// Reconnections made since start (each successful ubus_reconnect).
uint64_t bus_reconnections();

// Frees the connection, if any. After the event loop has ended.
void bus_release();
