// Moving frames: reading the socket, sending, waiting for a request's status
// and handing frames to whoever waits for them.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads go through a chunk of this size: the buffer grows by what arrived.
constexpr size_t READ_CHUNK = 4096;
// Reads per loop callback, so that a flood cannot keep the loop from its
// timers. What is left stays in the socket, which wakes the loop again.
constexpr int READS_PER_CALLBACK = 16;
// A receive buffer that grew past this (a large frame, or a burst read in
// chunks) is given back once it is empty, so that an idle connection does
// not keep the memory of the largest message it ever got (up to
// UBUS_MAX_MSGLEN). Two chunks: a partial frame and the chunk after it.
constexpr size_t RX_KEEP = 2 * READ_CHUNK;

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
    ubus_rx(ctx)->bytes.clear();
    ubus_rx(ctx)->queued.clear();
    unsigned generation = ubus_rx(ctx)->generation;
    if (ctx->connection_lost)
        ctx->connection_lost(ctx);
    if (ubus_rx(ctx)->generation == generation && ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
}

} // namespace

// A frame larger than a chunk gets room for exactly its size, and is read
// only up to its end: the buffer grows with the message, not by doubling,
// and is empty (to be given back) once the frame is taken.
int ubus_read_some(ubus_context *ctx) {
    ubus_rx_buffer *rx = ubus_rx(ctx);
    if (rx->broken || ctx->sock.fd < 0)
        return -1;
    size_t have = rx->bytes.size(), len = 0;
    size_t room = READ_CHUNK;
    switch (wire_scan(rx->bytes.data(), have, UBUS_MAX_MSGLEN, &len)) {
    case WIRE_INVALID:
        rx->broken = true;
        return -1;
    case WIRE_INCOMPLETE:
        if (len > READ_CHUNK) {
            rx->bytes.reserve(len);
            room = std::min(READ_CHUNK, len - have);
        }
        break;
    case WIRE_FRAME:
        break;
    }
    uint8_t chunk[READ_CHUNK];
    ssize_t n = read(ctx->sock.fd, chunk, room);
    if (n > 0) {
        rx->bytes.insert(rx->bytes.end(), chunk, chunk + n);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    rx->broken = true;
    return -1;
}

int ubus_take_frame(ubus_context *ctx, std::vector<uint8_t> &frame) {
    ubus_rx_buffer *rx = ubus_rx(ctx);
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
    // The frame's own storage: handlers may read more into the buffer
    // meanwhile. A frame that fills the buffer (a large one always does)
    // takes the buffer itself, without a copy.
    if (len == rx->bytes.size()) {
        frame.swap(rx->bytes);
        rx->bytes.clear();
    } else {
        frame.assign(rx->bytes.begin(), rx->bytes.begin() + long(len));
        rx->bytes.erase(rx->bytes.begin(), rx->bytes.begin() + long(len));
    }
    if (rx->bytes.empty() && rx->bytes.capacity() > RX_KEEP)
        std::vector<uint8_t>().swap(rx->bytes);
    return 1;
}

int ubus_send_frame(ubus_context *ctx, const std::vector<uint8_t> *frame) {
    if (!frame || ctx->sock.fd < 0 || ubus_rx(ctx)->broken)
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
            ubus_rx(ctx)->broken = true;
            return -1;
        }
    }
    return 0;
}

void ubus_handle_frame(ubus_context *ctx, const std::vector<uint8_t> &frame) {
    wire_message msg;
    if (!wire_parse(frame.data(), frame.size(), &msg)) {
        ubus_rx(ctx)->broken = true;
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
            ubus_rx(ctx)->queued.push_back(frame);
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
        if (ubus_rx(ctx)->broken || ctx->sock.fd < 0) {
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
    // Frames that came in the same read as the status are handled (calls
    // queued) now: no bytes on the socket would wake the loop for them.
    while (!ubus_rx(ctx)->broken && ubus_take_frame(ctx, frame) > 0)
        ubus_handle_frame(ctx, frame);
    ctx->stack_depth--;
    list_del(&sync->list);
    if (ctx->stack_depth == 0 && !ubus_rx(ctx)->queued.empty())
        uloop_timeout_set(&ctx->pending_timer, 0);
    return sync->status;
}

void ubus_sock_cb(struct uloop_fd *fd, unsigned int) {
    ubus_context *ctx = container_of(fd, ubus_context, sock);
    std::vector<uint8_t> frame;
    for (int reads = 0;;) {
        unsigned generation = ubus_rx(ctx)->generation;
        while (ubus_rx(ctx)->generation == generation && ubus_take_frame(ctx, frame) > 0)
            ubus_handle_frame(ctx, frame);
        if (ubus_rx(ctx)->generation != generation)
            return; // a handler reconnected: this callback's socket is gone
        if (ubus_rx(ctx)->broken) {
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
    while (ctx->stack_depth == 0 && !ubus_rx(ctx)->queued.empty()) {
        std::vector<uint8_t> frame = std::move(ubus_rx(ctx)->queued.front());
        ubus_rx(ctx)->queued.pop_front();
        wire_message msg;
        if (wire_parse(frame.data(), frame.size(), &msg))
            ubus_process_invoke(ctx, msg);
    }
}
