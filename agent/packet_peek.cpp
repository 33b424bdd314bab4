#include "packet_peek.h"

#include <cerrno>
#include <cstddef>
#include <netinet/in.h>
// The kernel's own tcp_info: the C library's may lack the byte counters.
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

constexpr unsigned PUBLISH = 3;
// The type byte and at most four bytes of length.
constexpr size_t MAX_FIXED_HEADER = 5;
// What one look copies: the fixed header and, for most packets, the rest.
constexpr size_t PEEK_BYTES = 256;

} // namespace

packet_head parse_packet_head(const unsigned char *data, size_t n) {
    if (n < 2)
        return {packet_kind::none, 0};
    size_t remaining = 0;
    size_t i = 1;
    for (unsigned shift = 0;; shift += 7, ++i) {
        if (i >= MAX_FIXED_HEADER)
            return {packet_kind::other, 0};
        if (i >= n)
            return {packet_kind::none, 0};
        remaining |= size_t(data[i] & 0x7f) << shift;
        if ((data[i] & 0x80) == 0)
            break;
    }
    packet_kind kind = (data[0] >> 4) == PUBLISH ? packet_kind::message : packet_kind::other;
    return {kind, i + 1 + remaining};
}

peeked_packet peek_packet(int fd) {
    // Most packets (acknowledgements, pings, short messages) fit the look
    // itself, which then tells whole from part without a second call.
    unsigned char head[PEEK_BYTES];
    ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return {{packet_kind::end, 0}, true};
    if (n < 0)
        return {{packet_kind::none, 0}, false};
    peeked_packet p{parse_packet_head(head, size_t(n)), false};
    if (p.head.kind == packet_kind::none || p.head.total == 0) {
        p.complete = p.head.kind == packet_kind::other;
        return p;
    }
    if (p.head.total <= size_t(n)) {
        p.complete = true;
        return p;
    }
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) < 0)
        queued = 0;
    p.complete = queued >= 0 && size_t(queued) >= p.head.total;
    return p;
}

// The kernel's TCP states (its ABI), for tcpi_state.
enum { STATE_CLOSE = 7, STATE_CLOSE_WAIT = 8, STATE_LAST_ACK = 9 };

bool peer_closed(int fd) {
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
        return false;
    return info.tcpi_state == STATE_CLOSE_WAIT || info.tcpi_state == STATE_CLOSE ||
           info.tcpi_state == STATE_LAST_ACK;
}

int64_t bytes_received(int fd) {
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0 ||
        length < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return -1;
    return int64_t(info.tcpi_bytes_received);
}
