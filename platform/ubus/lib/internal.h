// Shared state and helpers of the client library's files. Not installed.
#pragma once

#include <libubus.h>

#include "wire.h"

#include <deque>
#include <vector>

// What the context keeps about its socket beyond the public fields.
struct ubus_rx_buffer {
    std::vector<uint8_t> bytes; // read but not yet handled
    bool broken = false;        // end of stream, a read or write error, or a bad frame
    unsigned generation = 0;    // counts connections, to tell a new socket from the old one
    std::deque<std::vector<uint8_t>> queued; // calls that arrived during a synchronous call
};

// The context as ubus_connect allocates it: the device's struct ubus_context
// and what this library keeps beside it.
struct ubus_host_context {
    ubus_context ctx; // first: what the program holds
    ubus_rx_buffer *rx;
};

inline ubus_rx_buffer *ubus_rx(ubus_context *ctx) {
    return reinterpret_cast<ubus_host_context *>(ctx)->rx;
}

// A request waiting for its status. on_data gets each DATA message, on_status
// the final STATUS message (both may be null).
struct ubus_sync {
    struct list_head list;
    uint16_t seq;
    bool done;
    int status;
    void (*on_data)(ubus_sync *sync, const wire_message &msg);
    void (*on_status)(ubus_sync *sync, const wire_message &msg);
    void *priv;
};

// The socket to use for path (null: the default).
const char *ubus_socket_path(const char *path);

uint16_t ubus_next_seq(ubus_context *ctx);

// Writes a whole frame (null: one that was too large). 0, or -1 when it
// could not be sent.
int ubus_send_frame(ubus_context *ctx, const std::vector<uint8_t> *frame);

// Sends the frame of writer and waits for the status with sync->seq, at most
// timeout_ms (0: no limit), handling other frames meanwhile and the whole
// ones that came in the same read as the status (calls are queued for the
// loop). Gives the status.
int ubus_sync_request(ubus_context *ctx, wire_writer &writer, ubus_sync *sync, int timeout_ms);

// Reads what the socket has, at most a chunk, and never past the end of a
// frame larger than a chunk: 1 when bytes came, 0 when none are there, -1
// when the stream broke.
int ubus_read_some(ubus_context *ctx);

// Takes the first whole frame out of the read buffer: 1 (frame filled), 0
// when none is complete, -1 when the stream cannot be read further.
int ubus_take_frame(ubus_context *ctx, std::vector<uint8_t> &frame);

// Acts on one frame from the daemon.
void ubus_handle_frame(ubus_context *ctx, const std::vector<uint8_t> &frame);

// Runs the handler for an incoming call and sends its status.
void ubus_process_invoke(ubus_context *ctx, const wire_message &msg);

// Publishes obj on the current connection; sets obj->id and its type's id.
int ubus_register_object(ubus_context *ctx, ubus_object *obj);

// The event-loop callbacks of a context.
void ubus_sock_cb(struct uloop_fd *fd, unsigned int events);
void ubus_pending_cb(struct uloop_timeout *timeout);
