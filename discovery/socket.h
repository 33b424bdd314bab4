// The discovery socket and the interface queries behind each announcement.
#pragma once

#include <cstdint>
#include <netinet/in.h>

constexpr uint16_t discovery_port = 32200;

// Opens the IPv4 UDP socket of port 32200 on the interface ifname:
// SO_BINDTODEVICE with a zero-filled 32-byte buffer holding the name, bind to
// 0.0.0.0:32200, non-blocking, close-on-exec. An empty name, or one longer
// than the system's 15-character limit, is refused (ENODEV) rather than left
// unbound or cut to another interface's name.
// Reports a failure in the perror form ("socket error!\n", "SO_BINDTODEVICE
// failed!\n", "bind error!\n") and gives -1; otherwise the descriptor.
int open_discovery_socket(const char *ifname);

struct if_addrs {
    struct in_addr addr; // the IPv4 address
    char ip[16];         // the same in dotted decimal, as inet_ntoa writes it
    char mac[18];        // "%02x:%02x:%02x:%02x:%02x:%02x"
};

// Reads the hardware and IPv4 addresses of ifname afresh through a query
// socket of its own. Gives 0, or -1 after printing why: "socket error!" (a
// line on standard output), "get mac addr failed!" (perror form) or "get ip
// addr failed!" (standard output, no line end).
int get_if_addrs(const char *ifname, if_addrs *out);

// The IPv4 address of ifname, read afresh and silently: gives 0, or -1 when
// the interface has none (or no query socket could be made).
int get_if_ipv4(const char *ifname, struct in_addr *out);
