// What tavdis sends: announcements of its own interface and requests.
#pragma once

#include "socket.h"

#include <sys/socket.h>
#include <sys/types.h>

// Builds the announcement of the interface g_ifname (addresses read afresh)
// with g_proto and g_port, and sends it on fd to dest with one sendto.
// Gives the byte count sent, or -1 when nothing was sent.
ssize_t send_announcement(int fd, const struct sockaddr *dest, socklen_t dest_len);

// The same with the interface's addresses already read.
ssize_t send_announcement_of(const struct if_addrs &addrs, int fd, const struct sockaddr *dest,
                             socklen_t dest_len);

// Sends an announcement / the request on server_fd to 255.255.255.255 port
// 32200, with SO_BROADCAST switched on just for that send. No result: no
// caller acts on it.
void broadcast_announcement();
void broadcast_request();
