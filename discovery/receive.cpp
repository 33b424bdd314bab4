#include "receive.h"

#include "counters.h"
#include "event.h"
#include "message.h"
#include "options.h"
#include "profile.h"
#include "record.h"
#include "send.h"
#include "socket.h"
#include "status_reply.h"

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

void drop(discovery_drop why) {
    ++g_counters.dropped[why];
}

void answer_request(const struct sockaddr_in *from, socklen_t from_len) {
    // The answer needs the addresses anyway: one query serves both.
    if_addrs addrs;
    if (get_if_addrs(g_ifname, &addrs) != 0) {
        // Taken, but nothing could be sent: counted as a failed send.
        ++g_counters.accepted;
        ++g_counters.sends_failed;
        return;
    }
    if (from_own_address(from, addrs.addr))
        return drop(drop_own_echo);
    ++g_counters.accepted;
    if (send_announcement_of(addrs, server_fd.fd, reinterpret_cast<const struct sockaddr *>(from),
                             from_len) >= 0)
        ++g_counters.requests_answered;
}

void take_announcement(const char *payload, size_t payload_length, const struct sockaddr_in *from) {
    announcement_record r;
    discovery_drop why;
    if (read_record(payload, payload_length, &r, &why) != 0)
        return drop(why);
    if (profile_differs(r.mac, r.ip, r.proto, r.port)) {
        struct in_addr own;
        if (get_if_ipv4(g_ifname, &own) == 0 && from_own_address(from, own))
            return drop(drop_own_echo);
    }
    ++g_counters.accepted;
    const bool searching = g_request_status == 0;
    if (!profile_take(r.mac, r.ip, r.proto, r.port))
        return;
    // Once per run: the age of the profile in the status reply.
    if (searching)
        g_counters.profile_stored_s = monotonic_seconds();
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
    ++g_counters.received;
    discovery_message m;
    if (check_message(buffer, size_t(n), &m) != 0)
        return drop(m.drop);
    handle_message(m.type, m.payload, m.payload_length, &from, from_len);
}

void handle_message(uint8_t type, const char *payload, size_t payload_length,
                    const struct sockaddr_in *from, socklen_t from_len) {
    if (g_tavdis_mode == tavdis_mode_controller) {
        if (type == discovery_type_request)
            answer_request(from, from_len);
        else
            drop(drop_other_type);
        return;
    }
    if (type == discovery_type_announcement)
        take_announcement(payload, payload_length, from);
    else
        drop(drop_other_type);
}

void request_timer_start() {
    request_timer.cb = on_request_timer;
    uloop_timeout_set(&request_timer, request_first_ms);
}
