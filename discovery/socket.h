// The discovery socket and the interface queries behind each announcement.
#pragma once

#include <cstdint>

constexpr uint16_t discovery_port = 32200;

// Opens the IPv4 UDP socket of port 32200 on the interface ifname:
// SO_BINDTODEVICE with a zero-filled 32-byte buffer holding the name, bind to
// 0.0.0.0:32200, non-blocking. A name longer than the system's 15-character
// limit is refused (ENODEV) rather than cut to another interface's name.
// Reports a failure in the perror form ("socket error!\n", "SO_BINDTODEVICE
// failed!\n", "bind error!\n") and gives -1; otherwise the descriptor.
int open_discovery_socket(const char *ifname);

struct if_addrs {
    char ip[16];  // dotted decimal, as inet_ntoa writes it
    char mac[18]; // "%02x:%02x:%02x:%02x:%02x:%02x"
};

// Reads the hardware and IPv4 addresses of ifname afresh through a query
// socket of its own. Gives 0, or -1 after printing why: "socket error!" (a
// line on standard output), "get mac addr failed!" (perror form) or "get ip
// addr failed!" (standard output, no line end).
int get_if_addrs(const char *ifname, if_addrs *out);
