// Connections: opening the socket, the daemon's greeting, reconnecting and
// freeing a context.
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// How long the daemon may take to greet a new connection.
constexpr int HELLO_TIMEOUT_MS = 5000;

int open_socket(const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path))
        return -1;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits for the greeting on ctx->sock.fd and takes the client id from it.
bool read_hello(ubus_context *ctx) {
    long long deadline = now_ms() + HELLO_TIMEOUT_MS;
    std::vector<uint8_t> frame;
    bool ended = false;
    for (;;) {
        int got = ubus_take_frame(ctx, frame);
        if (got < 0 || (got == 0 && ended))
            return false;
        if (got > 0) {
            wire_message msg;
            if (!wire_parse(frame.data(), frame.size(), &msg) || msg.type != UBUS_MSG_HELLO)
                return false;
            ctx->local_id = msg.peer;
            return true;
        }
        long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p{ctx->sock.fd, POLLIN, 0};
        int n = poll(&p, 1, int(left));
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0 && ubus_read_some(ctx) < 0)
            ended = true;
    }
}

void default_connection_lost(ubus_context *ctx) {
    if (ctx->sock.registered)
        uloop_end();
}

void drop_socket(ubus_context *ctx) {
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    if (ctx->sock.fd >= 0)
        close(ctx->sock.fd);
    ctx->sock.fd = -1;
    ctx->sock.eof = false;
    ctx->sock.error = false;
    ubus_rx(ctx)->bytes.clear();
    ubus_rx(ctx)->queued.clear();
    ubus_rx(ctx)->broken = false;
}

// Opens a new connection for ctx: 0, or the status of ubus_reconnect.
int connect_context(ubus_context *ctx, const char *path) {
    int fd = open_socket(ubus_socket_path(path));
    if (fd < 0)
        return UBUS_STATUS_CONNECTION_FAILED;
    ctx->sock.fd = fd;
    ubus_rx(ctx)->generation++;
    if (!read_hello(ctx) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
        drop_socket(ctx);
        return UBUS_STATUS_UNKNOWN_ERROR;
    }
    return 0;
}

} // namespace

const char *ubus_socket_path(const char *path) {
    if (path)
        return path;
    const char *env = std::getenv("UBUS_SOCKET");
    return env && *env ? env : UBUS_UNIX_SOCKET;
}

uint16_t ubus_next_seq(ubus_context *ctx) {
    return ++ctx->request_seq;
}

struct ubus_context *ubus_connect(const char *path) {
    uloop_init();
    auto *host = static_cast<ubus_host_context *>(std::calloc(1, sizeof(ubus_host_context)));
    if (!host)
        return nullptr;
    ubus_context *ctx = &host->ctx;
    INIT_LIST_HEAD(&ctx->requests);
    INIT_LIST_HEAD(&ctx->objects);
    INIT_LIST_HEAD(&ctx->pending);
    host->rx = new ubus_rx_buffer;
    ctx->sock.fd = -1;
    ctx->sock.cb = ubus_sock_cb;
    ctx->pending_timer.cb = ubus_pending_cb;
    ctx->connection_lost = default_connection_lost;
    if (connect_context(ctx, path) != 0) {
        ubus_free(ctx);
        return nullptr;
    }
    return ctx;
}

int ubus_reconnect(struct ubus_context *ctx, const char *path) {
    drop_socket(ctx);
    int status = connect_context(ctx, path);
    if (status != 0)
        return status;
    ubus_object *obj;
    list_for_each_entry(obj, &ctx->objects, avl.list) {
        obj->id = 0;
        if (obj->type)
            obj->type->id = 0;
    }
    // An object whose path was taken meanwhile stays listed here without an
    // id, so that the next reconnection tries it again.
    list_for_each_entry(obj, &ctx->objects, avl.list) ubus_register_object(ctx, obj);
    return 0;
}

void ubus_free(struct ubus_context *ctx) {
    if (!ctx)
        return;
    drop_socket(ctx);
    if (ctx->pending_timer.pending)
        uloop_timeout_cancel(&ctx->pending_timer);
    // The objects are the program's and may be gone already: not touched.
    delete ubus_rx(ctx);
    std::free(reinterpret_cast<ubus_host_context *>(ctx));
}
