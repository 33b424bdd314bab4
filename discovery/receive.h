// What tavdis does with what arrives on its socket, and the client's
// repeated requests.
#pragma once

#include "ubox.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// The socket of port 32200 with on_datagram as its handler, in the loop for
// read events (level-triggered: one datagram per event).
extern struct uloop_fd server_fd;

// Receives one datagram (at most 1024 bytes), checks it and hands an
// acceptable one to handle_message; anything else is dropped silently.
void on_datagram(struct uloop_fd *fd, unsigned int events);

// Acts on one checked datagram: in controller mode a request is answered
// with an announcement straight to from; in client mode an announcement's
// record goes to the profile and may raise the discovery event. A datagram
// from the interface's own address (our own broadcast, come back) and every
// other combination are ignored.
void handle_message(uint8_t type, const char *payload, size_t payload_length,
                    const struct sockaddr_in *from, socklen_t from_len);

// Client mode: the first request in 5000 ms, then every 5000 ms while
// searching and every 30000 ms once a controller is found.
void request_timer_start();
