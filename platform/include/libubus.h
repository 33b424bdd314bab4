/*
 * Host bus client library: connects a program to ubusd, publishes its
 * objects, answers the calls routed to them and calls other objects.
 *
 * Single-threaded. Everything runs from the libubox event loop or from the
 * synchronous calls below; handlers are never nested inside a synchronous
 * call of the same context (calls that arrive meanwhile are queued and run
 * from the loop afterwards).
 *
 * A null socket path means the default socket: $UBUS_SOCKET when it is set
 * and not empty (the host library only), else /var/run/ubus/ubus.sock.
 */
#ifndef LIBUBUS_H
#define LIBUBUS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include <libubox/avl.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/blobmsg.h>

#include "ubusmsg.h"

enum ubus_msg_status {
    UBUS_STATUS_OK,
    UBUS_STATUS_INVALID_COMMAND,
    UBUS_STATUS_INVALID_ARGUMENT,
    UBUS_STATUS_METHOD_NOT_FOUND,
    UBUS_STATUS_NOT_FOUND,
    UBUS_STATUS_NO_DATA,
    UBUS_STATUS_PERMISSION_DENIED,
    UBUS_STATUS_TIMEOUT,
    UBUS_STATUS_NOT_SUPPORTED,
    UBUS_STATUS_UNKNOWN_ERROR,
    UBUS_STATUS_CONNECTION_FAILED,
    UBUS_STATUS_NO_MEMORY,
    UBUS_STATUS_PARSE_ERROR,
    UBUS_STATUS_SYSTEM_ERROR,
    __UBUS_STATUS_LAST
};

struct ubus_context;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_object_data;

/* A method handler. msg is the argument table (a blob whose payload is
 * blobmsg attributes); it is valid only during the call. The return value is
 * the status sent to the caller after the replies sent with ubus_send_reply. */
typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj,
                              struct ubus_request_data *req, const char *method,
                              struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
/* Called once per reply message of ubus_invoke; msg is the reply table. */
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);
/* Called once per object that ubus_lookup finds. */
typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx, struct ubus_object_data *obj,
                                      void *priv);

struct ubus_method {
    const char *name; /* null matches every method */
    ubus_handler_t handler;
    unsigned long mask; /* which policy entries to publish; 0 = all */
    unsigned long tags;
    const struct blobmsg_policy *policy; /* published only, never enforced */
    int n_policy;
};

struct ubus_object_type {
    const char *name;
    uint32_t id;                       /* given by ubusd; reset on reconnect */
    const struct ubus_method *methods; /* published as the signature */
    int n_methods;
};

struct ubus_object {
    const char *name; /* the path; with type, makes the object listed */
    struct ubus_object_type *type;
    const struct ubus_method *methods; /* dispatch table for incoming calls */
    int n_methods;
    uint32_t id; /* given by ubusd; 0 while not registered */
    const char *path;
    ubus_state_handler_t subscribe_cb;
    bool has_subscribers;

    struct avl_node avl; /* internal: its list links the context's registered objects */
};

/* Identifies one incoming call; pass it to ubus_send_reply. */
struct ubus_request_data {
    uint32_t object;
    uint32_t peer;
    uint16_t seq;
    bool deferred;
};

struct ubus_object_data {
    uint32_t id;
    uint32_t type_id;
    const char *path;
    struct blob_attr *signature;
};

/* One outgoing request of ubus_invoke; priv is the caller's pointer. */
struct ubus_request {
    struct list_head list;
    ubus_data_handler_t data_cb;
    void *priv;
    uint32_t peer;
    uint16_t seq;
    int status_code;
    bool status_msg;
};

struct ubus_context {
    struct list_head requests; /* internal: requests waiting for a status */
    struct list_head objects;  /* internal: objects registered here */
    struct list_head pending;  /* internal: calls queued during a synchronous call */

    struct uloop_fd sock;
    struct uloop_timeout pending_timer;

    uint32_t local_id; /* given by ubusd; new on every (re)connect */
    uint16_t request_seq;
    int stack_depth;

    /* Called after the connection broke and pending requests failed. The
     * default ends the loop when the socket is still registered. */
    void (*connection_lost)(struct ubus_context *ctx);
    void (*monitor_cb)(struct ubus_context *ctx, uint32_t seq, struct blob_attr *data);
};

#define UBUS_METHOD(_name, _handler, _policy)                                                      \
    {                                                                                              \
        .name = _name, .handler = _handler, .mask = 0, .tags = 0, .policy = _policy,               \
        .n_policy = ARRAY_SIZE(_policy)                                                            \
    }
#define UBUS_METHOD_MASK(_name, _handler, _policy, _mask)                                          \
    {                                                                                              \
        .name = _name, .handler = _handler, .mask = _mask, .tags = 0, .policy = _policy,           \
        .n_policy = ARRAY_SIZE(_policy)                                                            \
    }
#define UBUS_METHOD_TAG(_name, _handler, _policy, _tags)                                           \
    {                                                                                              \
        .name = _name, .handler = _handler, .mask = 0, .tags = _tags, .policy = _policy,           \
        .n_policy = ARRAY_SIZE(_policy)                                                            \
    }

#define UBUS_METHOD_TAG_NOARG(_name, _handler, _tags)                                              \
    { .name = _name, .handler = _handler, .mask = 0, .tags = _tags, .policy = NULL, .n_policy = 0 }
#define UBUS_METHOD_NOARG(_name, _handler) UBUS_METHOD_TAG_NOARG(_name, _handler, 0)

#define UBUS_OBJECT_TYPE(_name, _methods)                                                          \
    { .name = _name, .id = 0, .methods = _methods, .n_methods = ARRAY_SIZE(_methods) }

/* Connects and reads the daemon's greeting; calls uloop_init() and installs
 * the default connection_lost. Does not add the socket to the loop. Gives
 * null when the daemon cannot be reached. */
struct ubus_context *ubus_connect(const char *path);

/* Closes the old socket (taking it out of the loop), connects anew and
 * registers every object of the context again with new ids. Does not add
 * the socket to the loop. Gives 0, UBUS_STATUS_CONNECTION_FAILED when the
 * socket cannot be opened (sock.fd is then -1), or UBUS_STATUS_UNKNOWN_ERROR
 * when the greeting fails. */
int ubus_reconnect(struct ubus_context *ctx, const char *path);

/* Takes the socket out of the loop, closes it and frees ctx. The daemon drops
 * the objects; the object structs are not touched (they may be gone). */
void ubus_free(struct ubus_context *ctx);

/* A static text for a status; "Unknown error: N" (overwritten by the next
 * such call) for any other number. */
const char *ubus_strerror(int error);

static inline void ubus_add_uloop(struct ubus_context *ctx) {
    uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

/* Registers obj (synchronously). Sets obj->id and obj->type->id. Gives a
 * status: UBUS_STATUS_INVALID_ARGUMENT for a path in use or an object that is
 * already registered here. */
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);

/* Sends one reply message for the call req, from inside its handler. Gives 0
 * or UBUS_STATUS_NO_DATA when it could not be sent. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg);

/* Calls cb for each object whose path matches: every object for a null
 * path, a prefix for a path ending in '*', else the exact path. Gives 0 or a
 * status (UBUS_STATUS_NOT_FOUND when a path was given and nothing matched). */
int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

/* Calls method of object obj with the argument table msg (b.head, or null
 * for none) and waits for its status, at most timeout ms (0: no limit). cb
 * gets each reply. Gives the method's status, UBUS_STATUS_TIMEOUT, or
 * UBUS_STATUS_CONNECTION_FAILED when the connection breaks. */
int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                ubus_data_handler_t cb, void *priv, int timeout);

#ifdef __cplusplus
}
#endif

#endif
