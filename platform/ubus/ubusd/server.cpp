#include "server.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What one read takes from a client, into the buffer all clients share.
constexpr size_t READ_CHUNK = 64 * 1024;
// Output a client may leave unread before it is dropped: a client that does
// not read must not make the daemon hold without bound what others send it.
constexpr size_t OUTPUT_LIMIT = 16 * UBUS_MAX_MSGLEN;
// A client's input or output buffer up to this size is kept for the next
// frames (most are far smaller); a larger one, grown for a large frame or a
// backlog, is kept while traffic goes on (giving it back after every large
// frame tripled ubusd's processor time for 256 KiB replies) and given back
// once the daemon has been idle for HOLD_MS.
constexpr size_t BUFFER_KEEP = 4096;
constexpr int HOLD_MS = 1000;
constexpr uint64_t LISTEN_TAG = 1ULL << 32;
constexpr uint64_t SIGNAL_TAG = 2ULL << 32;

uint32_t next_random(void *state) {
    // xorshift64*: ids need to be spread, not secret
    auto *s = static_cast<uint64_t *>(state);
    *s ^= *s >> 12;
    *s ^= *s << 25;
    *s ^= *s >> 27;
    return uint32_t((*s * 0x2545F4914F6CDD1DULL) >> 32);
}

uint64_t random_seed() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != sizeof(seed))
        seed = uint64_t(time(nullptr)) ^ (uint64_t(getpid()) << 32);
    return seed ? seed : 0x9e3779b97f4a7c15ULL;
}

} // namespace

server::server() : random_state_(random_seed()), router_(*this, next_random, &random_state_) {}

server::~server() {
    for (auto &entry : clients_)
        close(entry.second->fd);
    // The path is removed only while it is still this daemon's socket, not
    // one that a daemon started since has put there.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        struct stat st;
        if (stat(path_.c_str(), &st) == 0 && st.st_ino == socket_inode_)
            unlink(path_.c_str());
    }
    if (signal_fd_ >= 0)
        close(signal_fd_);
    if (epoll_fd_ >= 0)
        close(epoll_fd_);
}

bool server::listen_at(const char *path) {
    sockaddr_un addr{};
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "ubusd: socket path too long: %s\n", path);
        return false;
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    signal_fd_ = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (epoll_fd_ < 0 || signal_fd_ < 0 || fd < 0) {
        std::perror("ubusd");
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Bound under a name of its own next to path, then renamed over it: the
    // path never goes missing while this daemon replaces another, so a
    // client (re)connecting just then finds the old socket or the new one.
    // Where that name would not fit, path itself is bound after removing it.
    std::string bound = std::string(path) + "." + std::to_string(getpid());
    if (bound.size() >= sizeof(addr.sun_path))
        bound = path;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, bound.c_str());
    unlink(bound.c_str());
    struct stat st;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
        chmod(bound.c_str(), 0666) < 0 || listen(fd, SOMAXCONN) < 0 ||
        stat(bound.c_str(), &st) < 0 || (bound != path && rename(bound.c_str(), path) < 0)) {
        std::fprintf(stderr, "ubusd: %s: %s\n", path, std::strerror(errno));
        unlink(bound.c_str());
        close(fd);
        return false;
    }
    listen_fd_ = fd;
    path_ = path;
    socket_inode_ = st.st_ino;
    listening_ = true;

    // As many clients as the system lets this process have.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = LISTEN_TAG;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.u64 = SIGNAL_TAG;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev);
    return true;
}

int server::run() {
    epoll_event events[32];
    for (;;) {
        int n = epoll_wait(epoll_fd_, events, 32, holding_ ? HOLD_MS : -1);
        if (n < 0 && errno != EINTR) {
            std::perror("ubusd: epoll_wait");
            return 1;
        }
        if (n == 0)
            release_buffers();
        for (int i = 0; i < n; i++) {
            uint64_t tag = events[i].data.u64;
            if (tag == SIGNAL_TAG)
                return 0;
            if (tag == LISTEN_TAG) {
                accept_clients();
                continue;
            }
            auto it = clients_.find(uint32_t(tag));
            if (it == clients_.end() || it->second->closing)
                continue;
            client &c = *it->second;
            if (events[i].events & EPOLLOUT)
                write_client(c);
            if (!c.closing && events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                read_client(c);
        }
        close_marked();
    }
}

void server::accept_clients() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // Out of descriptors: the waiting connection would wake the loop
            // again at once. Stop listening until a client has gone.
            watch_listener(false);
            return;
        }
        if (fd < 0)
            return; // EAGAIN, or a connection that went away meanwhile
        auto c = std::make_unique<client>();
        c->fd = fd;
        c->id = router_.client_add();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = c->id;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
            router_.client_remove(c->id);
            close(fd);
            continue;
        }
        uint32_t id = c->id;
        clients_.emplace(id, std::move(c));
        router_.client_greet(id);
    }
}

// One read per wake-up, then the complete frames: every client gets its turn.
// The read goes into one buffer shared by all clients; a client keeps only
// the start of a frame that has not come whole, so an idle client holds no
// buffer at all.
void server::read_client(client &c) {
    static uint8_t chunk[READ_CHUNK];
    ssize_t n = read(c.fd, chunk, READ_CHUNK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.closing = closing_any_ = true;
        return;
    }
    if (n < 0)
        return;
    if (!c.in.empty())
        c.in.insert(c.in.end(), chunk, chunk + n);
    const uint8_t *data = c.in.empty() ? chunk : c.in.data();
    size_t len = c.in.empty() ? size_t(n) : c.in.size();
    size_t off = 0, frame_len = 0;
    while (!c.closing) {
        wire_scan_result r = wire_scan(data + off, len - off, UBUS_MAX_MSGLEN, &frame_len);
        if (r == WIRE_INCOMPLETE)
            break;
        wire_message msg;
        if (r == WIRE_INVALID || !wire_parse(data + off, frame_len, &msg) ||
            !router_.handle(c.id, msg)) {
            c.closing = closing_any_ = true;
            break;
        }
        off += frame_len;
    }
    if (c.closing)
        return;
    if (c.in.empty())
        c.in.assign(data + off, data + len);
    else
        c.in.erase(c.in.begin(), c.in.begin() + long(off));
    // The start of a large frame: room for exactly the whole of it.
    if (!c.in.empty() && frame_len > c.in.capacity())
        c.in.reserve(frame_len);
    holding_ = holding_ || c.in.capacity() > BUFFER_KEEP;
}

void server::send(uint32_t id, const std::vector<uint8_t> &frame) {
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second->closing)
        return;
    client &c = *it->second;
    if (c.out.size() - c.out_sent + frame.size() > OUTPUT_LIMIT) {
        c.closing = closing_any_ = true;
        return;
    }
    c.out.insert(c.out.end(), frame.begin(), frame.end());
    if (!c.writing)
        write_client(c);
}

void server::write_client(client &c) {
    while (c.out_sent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch_output(c, true);
            return;
        }
        c.closing = closing_any_ = true;
        return;
    }
    c.out.clear();
    c.out_sent = 0;
    holding_ = holding_ || c.out.capacity() > BUFFER_KEEP;
    watch_output(c, false);
}

// The daemon has been idle for HOLD_MS: every buffer that grew past
// BUFFER_KEEP and holds nothing goes back, so that an idle client keeps no
// memory of the largest message it sent or got.
void server::release_buffers() {
    holding_ = false;
    for (auto &entry : clients_) {
        client &c = *entry.second;
        if (c.in.empty() && c.in.capacity() > BUFFER_KEEP)
            std::vector<uint8_t>().swap(c.in);
        if (c.out.empty() && c.out.capacity() > BUFFER_KEEP)
            std::vector<uint8_t>().swap(c.out);
        holding_ = holding_ || c.in.capacity() > BUFFER_KEEP || c.out.capacity() > BUFFER_KEEP;
    }
}

void server::watch_output(client &c, bool on) {
    if (c.writing == on)
        return;
    c.writing = on;
    epoll_event ev{};
    ev.events = on ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
    ev.data.u64 = c.id;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Removing a client may send to others (callers left waiting), which may in
// turn mark more clients: repeat until none is left.
void server::close_marked() {
    while (closing_any_) {
        closing_any_ = false;
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (!it->second->closing) {
                ++it;
                continue;
            }
            std::unique_ptr<client> c = std::move(it->second);
            it = clients_.erase(it);
            close(c->fd);
            router_.client_remove(c->id);
            watch_listener(true);
        }
    }
}

void server::watch_listener(bool on) {
    if (listening_ == on)
        return;
    listening_ = on;
    epoll_event ev{};
    ev.events = on ? uint32_t(EPOLLIN) : 0;
    ev.data.u64 = LISTEN_TAG;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
}
