#include "receive.h"

#include "event.h"
#include "message.h"
#include "options.h"
#include "profile.h"
#include "record.h"
#include "send.h"
#include "socket.h"

#include <sys/socket.h>

struct uloop_fd server_fd;

namespace {

uloop_timeout request_timer;

void on_request_timer(uloop_timeout *t) {
    broadcast_request();
    uloop_timeout_set(t, request_period_ms());
}

// Our own broadcasts come back to our socket. The address is read afresh
// (it may change under a running daemon), and only for a datagram that
// would lead to an action: a flood of announcements equal to the stored
// profile costs no query.
bool from_own_address(const struct sockaddr_in *from, const struct in_addr &own) {
    return from->sin_addr.s_addr == own.s_addr;
}

void answer_request(const struct sockaddr_in *from, socklen_t from_len) {
    // The answer needs the addresses anyway: one query serves both.
    if_addrs addrs;
    if (get_if_addrs(g_ifname, &addrs) != 0)
        return;
    if (from_own_address(from, addrs.addr))
        return;
    send_announcement_of(addrs, server_fd.fd, reinterpret_cast<const struct sockaddr *>(from),
                         from_len);
}

void take_announcement(const char *payload, size_t payload_length, const struct sockaddr_in *from) {
    announcement_record r;
    if (read_record(payload, payload_length, &r) != 0)
        return;
    if (!profile_differs(r.mac, r.ip, r.proto, r.port))
        return;
    struct in_addr own;
    if (get_if_ipv4(g_ifname, &own) == 0 && from_own_address(from, own))
        return;
    if (profile_take(r.mac, r.ip, r.proto, r.port))
        raise_discovery_event(r.mac, r.ip, r.proto, r.port);
}

} // namespace

void on_datagram(struct uloop_fd *fd, unsigned int) {
    // A longer datagram arrives cut to the limit. Nothing here relies on a
    // terminator: check_message bounds the payload by the received count.
    unsigned char buffer[discovery_receive_limit] = {};
    struct sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd->fd, buffer, sizeof buffer, 0,
                               reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (n <= 0)
        return;
    discovery_message m;
    if (check_message(buffer, size_t(n), &m) != 0)
        return;
    handle_message(m.type, m.payload, m.payload_length, &from, from_len);
}

void handle_message(uint8_t type, const char *payload, size_t payload_length,
                    const struct sockaddr_in *from, socklen_t from_len) {
    if (g_tavdis_mode == tavdis_mode_controller) {
        if (type == discovery_type_request)
            answer_request(from, from_len);
        return;
    }
    if (type == discovery_type_announcement)
        take_announcement(payload, payload_length, from);
}

void request_timer_start() {
    request_timer.cb = on_request_timer;
    uloop_timeout_set(&request_timer, request_first_ms);
}
