// Constants of the host bus that OpenWrt's headers do not declare (its ubus
// build defines them for itself): the frame's version and header length,
// the largest container and the default socket. Not an OpenWrt header: the
// programs never include it (their bus limit is bus_message_max in
// common/bus.h); it is on the include path of platform/ and its tests only.
#pragma once

#include <ubusmsg.h>

#define UBUS_MSG_VERSION 0
#define UBUS_MSG_HEADER_LEN 8
// Largest container (a frame less its 8-byte header) that a peer accepts:
// 1 MiB, as OpenWrt's ubusd and libubus are built.
#define UBUS_MAX_MSGLEN (1024 * 1024)

#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
