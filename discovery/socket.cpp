#include "socket.h"

#include "unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// The kernel keeps at most IFNAMSIZ - 1 characters of a name and would
// silently bind a longer one to whatever its first 15 characters name; an
// empty name removes the binding, so the socket would take datagrams from
// every interface.
bool name_fits(const char *ifname) {
    const size_t n = strnlen(ifname, IFNAMSIZ);
    return n > 0 && n < IFNAMSIZ;
}

} // namespace

int open_discovery_socket(const char *ifname) {
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
        perror("socket error!\n");
        return -1;
    }
    char device[32] = {};
    if (!name_fits(ifname)) {
        errno = ENODEV;
        perror("SO_BINDTODEVICE failed!\n");
        return -1;
    }
    memcpy(device, ifname, strlen(ifname));
    if (setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) < 0) {
        perror("SO_BINDTODEVICE failed!\n");
        return -1;
    }
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(discovery_port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s.get(), reinterpret_cast<struct sockaddr *>(&any), sizeof any) < 0) {
        perror("bind error!\n");
        return -1;
    }
    fcntl(s.get(), F_SETFL, fcntl(s.get(), F_GETFL) | O_NONBLOCK);
    return s.release();
}

int get_if_addrs(const char *ifname, if_addrs *out) {
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
        puts("socket error!");
        return -1;
    }
    struct ifreq ifr = {};
    if (!name_fits(ifname)) {
        errno = ENODEV;
        perror("get mac addr failed!");
        return -1;
    }
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    if (ioctl(s.get(), SIOCGIFHWADDR, &ifr) < 0) {
        perror("get mac addr failed!");
        return -1;
    }
    const unsigned char *hw = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    snprintf(out->mac, sizeof out->mac, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3],
             hw[4], hw[5]);
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(s.get(), SIOCGIFADDR, &ifr) < 0) {
        printf("get ip addr failed!");
        return -1;
    }
    struct sockaddr_in in;
    memcpy(&in, &ifr.ifr_addr, sizeof in);
    out->addr = in.sin_addr;
    snprintf(out->ip, sizeof out->ip, "%s", inet_ntoa(in.sin_addr));
    return 0;
}

int get_if_ipv4(const char *ifname, struct in_addr *out) {
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq ifr = {};
    if (s.get() < 0 || !name_fits(ifname))
        return -1;
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(s.get(), SIOCGIFADDR, &ifr) < 0)
        return -1;
    struct sockaddr_in in;
    memcpy(&in, &ifr.ifr_addr, sizeof in);
    *out = in.sin_addr;
    return 0;
}
