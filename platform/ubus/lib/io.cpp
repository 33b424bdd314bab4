// Moving frames: reading the socket, sending, waiting for a request's status
// and handing frames to whoever waits for them.
#include "internal.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Frames read per loop callback, so that a flood cannot keep the loop from
// its timers. What is left stays in the socket, which wakes the loop again.
constexpr int READS_PER_CALLBACK = 16;
// A receive buffer larger than this is given back once its frame is taken:
// most frames are far smaller, and an idle connection should not keep the
// memory of the largest message it ever got (up to UBUS_MAX_MSGLEN).
constexpr size_t RX_KEEP = 4096;

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

ubus_sync *find_sync(ubus_context *ctx, uint16_t seq) {
    ubus_sync *sync;
    list_for_each_entry(sync, &ctx->requests, list) {
        if (sync->seq == seq && !sync->done)
            return sync;
    }
    return nullptr;
}

// The stream broke: nothing queued can be answered any more. The program
// hears of it through connection_lost; a socket that its handler left in
// the loop is taken out, so that the loop does not spin on it.
void connection_broke(ubus_context *ctx) {
    ctx->rx->bytes.clear();
    ctx->rx->queued.clear();
    unsigned generation = ctx->rx->generation;
    if (ctx->connection_lost)
        ctx->connection_lost(ctx);
    if (ctx->rx->generation == generation && ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
}

} // namespace

// Never reads past the end of the frame being received: bytes of a later
// frame stay in the socket, where they keep it readable, so the loop calls
// ubus_sock_cb for them even when a synchronous call returns right after its
// own status. (Bytes read ahead would sit in the buffer unseen until more
// came: a call arriving just behind a status went unanswered.) The buffer
// thereby grows with the message, to exactly its size.
int ubus_read_some(ubus_context *ctx) {
    ubus_rx_buffer *rx = ctx->rx;
    if (rx->broken || ctx->sock.fd < 0)
        return -1;
    bool came = false;
    for (;;) {
        size_t have = rx->bytes.size();
        size_t want = 0;
        wire_scan_result scan = wire_scan(rx->bytes.data(), have, UBUS_MAX_MSGLEN, &want);
        if (scan == WIRE_INVALID) {
            rx->broken = true;
            return -1;
        }
        if (scan == WIRE_FRAME)
            return 1; // a whole frame waits to be taken
        rx->bytes.reserve(want);
        rx->bytes.resize(want);
        ssize_t n = read(ctx->sock.fd, rx->bytes.data() + have, want - have);
        rx->bytes.resize(have + (n > 0 ? size_t(n) : 0));
        if (n > 0) {
            came = true;
            if (size_t(n) < want - have)
                return 1; // the rest is on its way
            continue;     // the length just became known: read the rest at once
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return came ? 1 : 0;
        rx->broken = true;
        return -1;
    }
}

int ubus_take_frame(ubus_context *ctx, std::vector<uint8_t> &frame) {
    ubus_rx_buffer *rx = ctx->rx;
    size_t len = 0;
    switch (wire_scan(rx->bytes.data(), rx->bytes.size(), UBUS_MAX_MSGLEN, &len)) {
    case WIRE_INCOMPLETE:
        return 0;
    case WIRE_INVALID:
        rx->broken = true;
        rx->bytes.clear();
        return -1;
    case WIRE_FRAME:
        break;
    }
    // A copy of its own: handlers may read the next frame into the buffer.
    frame.assign(rx->bytes.begin(), rx->bytes.begin() + long(len));
    rx->bytes.erase(rx->bytes.begin(), rx->bytes.begin() + long(len));
    if (rx->bytes.empty() && rx->bytes.capacity() > RX_KEEP)
        std::vector<uint8_t>().swap(rx->bytes);
    return 1;
}

int ubus_send_frame(ubus_context *ctx, const std::vector<uint8_t> *frame) {
    if (!frame || ctx->sock.fd < 0 || ctx->rx->broken)
        return -1;
    size_t off = 0;
    while (off < frame->size()) {
        ssize_t n = send(ctx->sock.fd, frame->data() + off, frame->size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{ctx->sock.fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ctx->rx->broken = true;
            return -1;
        }
    }
    return 0;
}

void ubus_handle_frame(ubus_context *ctx, const std::vector<uint8_t> &frame) {
    wire_message msg;
    if (!wire_parse(frame.data(), frame.size(), &msg)) {
        ctx->rx->broken = true;
        return;
    }
    switch (msg.type) {
    case UBUS_MSG_DATA:
    case UBUS_MSG_STATUS: {
        ubus_sync *sync = find_sync(ctx, msg.seq);
        if (!sync)
            return; // a late answer to a request that gave up
        if (msg.type == UBUS_MSG_DATA) {
            if (sync->on_data)
                sync->on_data(sync, msg);
            return;
        }
        const uint8_t *status = msg.attr[UBUS_ATTR_STATUS];
        sync->status = status ? int(wire_u32(status)) : UBUS_STATUS_UNKNOWN_ERROR;
        if (sync->on_status)
            sync->on_status(sync, msg);
        sync->done = true;
        return;
    }
    case UBUS_MSG_INVOKE:
        if (ctx->stack_depth > 0) {
            ctx->rx->queued.push_back(frame);
            return;
        }
        ubus_process_invoke(ctx, msg);
        return;
    default:
        return;
    }
}

int ubus_sync_request(ubus_context *ctx, wire_writer &writer, ubus_sync *sync, int timeout_ms) {
    sync->done = false;
    sync->status = UBUS_STATUS_UNKNOWN_ERROR;
    const std::vector<uint8_t> *out = writer.finish();
    if (!out)
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (ubus_send_frame(ctx, out) < 0)
        return UBUS_STATUS_CONNECTION_FAILED;

    list_add(&sync->list, &ctx->requests);
    ctx->stack_depth++;
    long long deadline = now_ms() + timeout_ms;
    std::vector<uint8_t> frame;
    while (!sync->done) {
        int got = ubus_take_frame(ctx, frame);
        if (got > 0) {
            ubus_handle_frame(ctx, frame);
            continue;
        }
        if (ctx->rx->broken || ctx->sock.fd < 0) {
            sync->status = UBUS_STATUS_CONNECTION_FAILED;
            break;
        }
        int wait = -1;
        if (timeout_ms > 0) {
            long long left = deadline - now_ms();
            if (left <= 0) {
                sync->status = UBUS_STATUS_TIMEOUT;
                break;
            }
            wait = int(left);
        }
        pollfd p{ctx->sock.fd, POLLIN, 0};
        if (poll(&p, 1, wait) > 0)
            ubus_read_some(ctx);
    }
    ctx->stack_depth--;
    list_del(&sync->list);
    if (ctx->stack_depth == 0 && !ctx->rx->queued.empty())
        uloop_timeout_set(&ctx->pending_timer, 0);
    return sync->status;
}

void ubus_sock_cb(struct uloop_fd *fd, unsigned int) {
    ubus_context *ctx = container_of(fd, ubus_context, sock);
    std::vector<uint8_t> frame;
    for (int reads = 0;;) {
        unsigned generation = ctx->rx->generation;
        while (ctx->rx->generation == generation && ubus_take_frame(ctx, frame) > 0)
            ubus_handle_frame(ctx, frame);
        if (ctx->rx->generation != generation)
            return; // a handler reconnected: this callback's socket is gone
        if (ctx->rx->broken) {
            connection_broke(ctx);
            return;
        }
        if (reads == READS_PER_CALLBACK)
            return; // the rest when the loop calls again
        int got = ubus_read_some(ctx);
        if (got == 0)
            return;
        if (got > 0)
            reads++;
    }
}

void ubus_pending_cb(struct uloop_timeout *timeout) {
    ubus_context *ctx = container_of(timeout, ubus_context, pending_timer);
    while (ctx->stack_depth == 0 && !ctx->rx->queued.empty()) {
        std::vector<uint8_t> frame = std::move(ctx->rx->queued.front());
        ctx->rx->queued.pop_front();
        wire_message msg;
        if (wire_parse(frame.data(), frame.size(), &msg))
            ubus_process_invoke(ctx, msg);
    }
}
