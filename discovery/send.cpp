#include "send.h"

#include "counters.h"
#include "message.h"
#include "options.h"
#include "receive.h"
#include "record.h"
#include "socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

struct sockaddr_in broadcast_destination() {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(discovery_port);
    a.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return a;
}

// Results ignored: a failed switch shows as a failed send, which nobody
// acts on either.
void set_broadcast(int fd, int on) {
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

ssize_t build_and_send(const if_addrs &addrs, int fd, const struct sockaddr *dest,
                       socklen_t dest_len) {
    json_ptr record = make_record(addrs.ip, addrs.mac, g_proto, g_port);
    if (!record)
        return -1;
    const char *json = json_object_to_json_string(record.get());
    if (!json)
        return -1;
    size_t size = 0;
    malloc_ptr<unsigned char> datagram(build_announcement(json, &size));
    if (!datagram)
        return -1;
    return sendto(fd, datagram.get(), size, 0, dest, dest_len);
}

} // namespace

ssize_t send_announcement(int fd, const struct sockaddr *dest, socklen_t dest_len) {
    if_addrs addrs;
    if (get_if_addrs(g_ifname, &addrs) != 0) {
        ++g_counters.sends_failed;
        return -1;
    }
    return send_announcement_of(addrs, fd, dest, dest_len);
}

ssize_t send_announcement_of(const if_addrs &addrs, int fd, const struct sockaddr *dest,
                             socklen_t dest_len) {
    const ssize_t sent = build_and_send(addrs, fd, dest, dest_len);
    ++(sent >= 0 ? g_counters.announcements_sent : g_counters.sends_failed);
    return sent;
}

void broadcast_announcement() {
    const struct sockaddr_in to = broadcast_destination();
    set_broadcast(server_fd.fd, 1);
    send_announcement(server_fd.fd, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    set_broadcast(server_fd.fd, 0);
}

void broadcast_request() {
    const struct sockaddr_in to = broadcast_destination();
    const discovery_request request = build_request();
    set_broadcast(server_fd.fd, 1);
    const ssize_t sent = sendto(server_fd.fd, request.data(), request.size(), 0,
                                reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    set_broadcast(server_fd.fd, 0);
    ++(sent >= 0 ? g_counters.requests_sent : g_counters.sends_failed);
}
