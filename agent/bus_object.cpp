#include "bus_object.h"

#include "broker.h"
#include "bus_publish.h"
#include "bus.h"
#include "log.h"
#include "registry.h"
#include "stats.h"
#include "worker.h"

#include "ubox.h"
#include <libubus.h>

#include <cstdio>
#include <cstring>

namespace {

// A reply message of the bus library, freed with its owner.
class reply_buffer {
  public:
    reply_buffer() = default;
    // buf_ starts zeroed, so a buffer that was never initialised only frees a null pointer here.
    // Handlers can therefore return early at any point.
    ~reply_buffer() { blob_buf_free(&buf_); }
    // A copy would hold the same allocation, and both destructors would free it.
    reply_buffer(const reply_buffer &) = delete;
    reply_buffer &operator=(const reply_buffer &) = delete;
    blob_buf *get() { return &buf_; }

  private:
    blob_buf buf_{};
};

enum { PUB_GROUP, PUB_ID, PUB_MSG, PUB_MAX };
// Entry i of the policy fills tb[i], so the entries must stand in the order of the enum above; the
// assertion below checks only their number. pub and pub_group share this table, and each ignores
// the argument it does not use.
const blobmsg_policy pub_policy[] = {
    {"group", BLOBMSG_TYPE_STRING},
    {"id", BLOBMSG_TYPE_STRING},
    {"msg", BLOBMSG_TYPE_STRING},
};
static_assert(ARRAY_SIZE(pub_policy) == PUB_MAX, "one policy entry per argument");

enum { CLIENT_ID, CLIENT_INFO, CLIENT_MAX };
// Shared by update_client, which needs both arguments, and del_client, which needs only the id.
const blobmsg_policy client_policy[] = {
    {"id", BLOBMSG_TYPE_STRING},
    {"info", BLOBMSG_TYPE_STRING},
};
static_assert(ARRAY_SIZE(client_policy) == CLIENT_MAX, "one policy entry per argument");

enum { LOG_LEVEL, LOG_MAX };
const blobmsg_policy log_policy[] = {
    {"level", BLOBMSG_TYPE_INT32},
};
static_assert(ARRAY_SIZE(log_policy) == LOG_MAX, "one policy entry per argument");

// The topic buffer takes at most 254 bytes: a longer topic is cut.
constexpr size_t topic_buffer = 256;
// snprintf counts the ending zero byte in this limit, hence 254 characters of text. The prefix
// "rpc/" leaves 250 of them for the id, and "broadcast/rpc/" leaves 240 for the group.
constexpr size_t topic_limit = 255;

// N is deduced from both arrays, so a tb whose size differs from its policy does not compile.
// blobmsg_parse clears tb first and skips attributes whose type differs from the policy. A null
// entry thus means missing or of the wrong type, and callers must test an entry before reading it.
template <size_t N>
void parse(const blobmsg_policy (&policy)[N], blob_attr *(&tb)[N], blob_attr *msg) {
    blobmsg_parse(policy, N, tb, blob_data(msg), blob_len(msg));
}

// Whether a device id or group can stand in a topic: no wildcard of a
// subscription ('+', '#'), which the library refuses in a publication, and
// no zero byte inside the text, which would end the topic early.
bool topic_name_ok(const blob_attr *name) {
    const char *text = blobmsg_get_string(const_cast<blob_attr *>(name));
    size_t length = strlen(text);
    return length + 1 == blobmsg_data_len(name) && strpbrk(text, "+#") == nullptr;
}

// The length of at most limit bytes of text that ends on a whole UTF-8
// character.
size_t cut_on_character(const char *text, size_t limit) {
    size_t n = strlen(text);
    if (n <= limit)
        return n;
    // Back over continuation bytes (10xxxxxx) to the start of the character
    // that does not fit.
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xc0) == 0x80)
        --limit;
    return limit;
}

// A call that finds no room for its message among the bus publications
// waiting for the publish window is refused with "Out of memory", like an
// update_client that finds the clients tree full: nothing is kept.
int publish_to(const char *prefix, const blob_attr *name, const char *message) {
    if (!topic_name_ok(name))
        return UBUS_STATUS_INVALID_ARGUMENT;
    char topic[topic_buffer];
    size_t prefix_length = strlen(prefix);
    const char *text = blobmsg_get_string(const_cast<blob_attr *>(name));
    size_t n = cut_on_character(text, topic_limit - 1 - prefix_length);
    memcpy(topic, prefix, prefix_length);
    memcpy(topic + prefix_length, text, n);
    topic[prefix_length + n] = '\0';
    if (bus_publish(topic, message, static_cast<int>(strlen(message))) != 0)
        return UBUS_STATUS_NO_MEMORY;
    return UBUS_STATUS_OK;
}

int handle_pub(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
    blob_attr *tb[PUB_MAX];
    parse(pub_policy, tb, msg);
    if (!tb[PUB_ID] || !tb[PUB_MSG])
        return UBUS_STATUS_INVALID_ARGUMENT;
    return publish_to("rpc/", tb[PUB_ID], blobmsg_get_string(tb[PUB_MSG]));
}

int handle_pub_group(ubus_context *, ubus_object *, ubus_request_data *, const char *,
                     blob_attr *msg) {
    blob_attr *tb[PUB_MAX];
    parse(pub_policy, tb, msg);
    if (!tb[PUB_GROUP] || !tb[PUB_MSG])
        return UBUS_STATUS_INVALID_ARGUMENT;
    return publish_to("broadcast/rpc/", tb[PUB_GROUP], blobmsg_get_string(tb[PUB_MSG]));
}

// What a refused change of the clients tree answers.
int client_status(client_result result) {
    switch (result) {
    case CLIENT_DONE:
        return UBUS_STATUS_OK;
    case CLIENT_BAD_ID:
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Being the default, this also keeps any result not named above from being answered as
    // success.
    default: // full, or out of memory: nothing was changed
        return UBUS_STATUS_NO_MEMORY;
    }
}

int handle_update_client(ubus_context *, ubus_object *, ubus_request_data *, const char *,
                         blob_attr *msg) {
    blob_attr *tb[CLIENT_MAX];
    parse(client_policy, tb, msg);
    if (!tb[CLIENT_ID] || !tb[CLIENT_INFO])
        return UBUS_STATUS_INVALID_ARGUMENT;
    return client_status(
        client_upsert(blobmsg_get_string(tb[CLIENT_ID]), blobmsg_get_string(tb[CLIENT_INFO])));
}

int handle_del_client(ubus_context *, ubus_object *, ubus_request_data *, const char *,
                      blob_attr *msg) {
    blob_attr *tb[CLIENT_MAX];
    parse(client_policy, tb, msg);
    if (!tb[CLIENT_ID])
        return UBUS_STATUS_INVALID_ARGUMENT;
    return client_status(client_delete(blobmsg_get_string(tb[CLIENT_ID])));
}

// Sends a reply; one that could not be sent is logged and answered with the
// bus library's status, never with success.
int send_reply(ubus_context *ctx, ubus_request_data *req, blob_buf *reply, const char *method) {
    // head is read only now, after the reply is complete: adding fields can reallocate the buffer
    // and move it.
    int result = ubus_send_reply(ctx, req, reply->head);
    if (result != UBUS_STATUS_OK) {
        log_message(2, "%s reply not sent (%s)", method, ubus_strerror(result));
        return result;
    }
    return UBUS_STATUS_OK;
}

const char *status_text(int state) {
    switch (state) {
    case BROKER_DISCONNECTED:
        return "disconnected";
    case BROKER_CONNECTED:
        return "connected";
    // BROKER_CONNECTING comes here: a connect call has succeeded and the broker's answer is still
    // awaited.
    default:
        return "connecting";
    }
}

int handle_info(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                blob_attr *) {
    reply_buffer reply;
    blob_buf *b = reply.get();
    blob_buf_init(b, 0);
    const char *host = broker_host();
    // No host is kept when the MQTT side could not be set up.
    blobmsg_add_string(b, "broker", host ? host : "");
    blobmsg_add_u32(b, "port", static_cast<uint32_t>(broker_port()));
    blobmsg_add_string(b, "status", status_text(broker_state()));
    blobmsg_add_string(b, "version", TAVAC_VERSION);
    return send_reply(ctx, req, b, "info");
}

int handle_get_client(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                      blob_attr *) {
    reply_buffer reply;
    // On failure no partial list goes out; the caller gets only the status.
    if (build_client_list(reply.get()) != 0) {
        log_message(2, "get_client reply not built (out of memory)");
        return UBUS_STATUS_NO_MEMORY;
    }
    return send_reply(ctx, req, reply.get(), "get_client");
}

// Pairs a reply field with the address of its counter. Holding the address rather than the value
// lets the constant tables below yield the current count at each request.
struct counter64 {
    const char *name;
    const uint64_t *value;
};

// In the order of the reply.
const counter64 counters[] = {
    {"received_upload", &stats.received_upload},
    {"received_rpc_rsp", &stats.received_rpc_rsp},
    {"received_offline", &stats.received_offline},
    {"received_other", &stats.received_other},
    {"received_empty", &stats.received_empty},
    {"received_resent", &stats.received_resent},
    {"workers_started", &stats.workers_started},
    {"workers_failed_pipe", &stats.workers_failed_pipe},
    {"workers_failed_fork", &stats.workers_failed_fork},
    {"workers_failed_exec", &stats.workers_failed_exec},
    {"envelopes_too_large", &stats.envelopes_too_large},
    {"envelopes_failed", &stats.envelopes_failed},
    {"workers_exit_zero", &stats.workers_exit_zero},
    {"workers_exit_nonzero", &stats.workers_exit_nonzero},
    {"workers_signalled", &stats.workers_signalled},
};

const counter64 session_counters[] = {
    {"published", &stats.published},
    {"publish_refused", &stats.publish_refused},
    {"pub_refused", &stats.pub_refused},
    {"publish_resent", &stats.publish_resent},
    {"publish_unconfirmed", &stats.publish_unconfirmed},
    {"lines_too_long", &stats.lines_too_long},
    {"connections_accepted", &stats.connections_accepted},
    {"connections_lost", &stats.connections_lost},
    {"mqtt_v5_refused", &stats.mqtt_v5_refused},
    {"connections_renewed", &stats.connections_renewed},
};

// Stops at the first field that cannot be added. The buffer then holds only part of the list and
// must not be sent.
bool add_all(blob_buf *buf, const counter64 *list, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (blobmsg_add_u64(buf, list[i].name, *list[i].value) != 0)
            return false;
    }
    return true;
}

// Every counter, in the order of the reply. 0, or -1 when the message
// could not be built whole.
int build_stats(blob_buf *buf) {
    if (blob_buf_init(buf, 0) != 0)
        return -1;
    bool ok = add_all(buf, counters, ARRAY_SIZE(counters));
    ok = ok && blobmsg_add_u32(buf, "workers_running", uint32_t(workers_running())) == 0;
    ok = ok && blobmsg_add_u32(buf, "workers_running_max", stats.workers_running_max) == 0;
    ok = ok && blobmsg_add_u32(buf, "queue_waiting", uint32_t(workers_waiting())) == 0;
    ok = ok && blobmsg_add_u32(buf, "queue_max", stats.queue_max) == 0;
    ok = ok && blobmsg_add_u64(buf, "queue_dropped", workers_queue_drops()) == 0;
    ok = ok && blobmsg_add_u32(buf, "outbox_lines", uint32_t(workers_output_lines())) == 0;
    ok = ok && blobmsg_add_u32(buf, "outbox_bytes_max", stats.outbox_bytes_max) == 0;
    ok = ok && blobmsg_add_u32(buf, "pub_waiting", uint32_t(bus_publications_waiting())) == 0;
    ok = ok && blobmsg_add_u32(buf, "publish_window", stats.publish_window) == 0;
    ok = ok && add_all(buf, session_counters, ARRAY_SIZE(session_counters));
    ok = ok && blobmsg_add_u64(buf, "bus_reconnections", bus_reconnections()) == 0;
    // Only while a connection is up.
    if (ok && stats.connected_since >= 0)
        ok = blobmsg_add_u64(buf, "connected_seconds",
                             uint64_t(stats_now_seconds() - stats.connected_since)) == 0;
    return ok ? 0 : -1;
}

int handle_stats(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                 blob_attr *) {
    reply_buffer reply;
    // build_stats initialises the buffer itself, so the fresh reply_buffer can be passed as it is.
    if (build_stats(reply.get()) != 0) {
        log_message(2, "stats reply not built (out of memory)");
        return UBUS_STATUS_NO_MEMORY;
    }
    return send_reply(ctx, req, reply.get(), "stats");
}

// Declares no arguments to the bus, yet reads "level" from what it is sent.
int handle_log(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
    blob_attr *tb[LOG_MAX];
    parse(log_policy, tb, msg);
    // A level sent as a string, such as "3", does not match the INT32 policy and is refused like a
    // missing one.
    if (!tb[LOG_LEVEL])
        return UBUS_STATUS_INVALID_ARGUMENT;
    log_set_level(blobmsg_get_u32(tb[LOG_LEVEL]));
    return UBUS_STATUS_OK;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The bus library looks up handlers here by name. UBUS_METHOD also publishes the argument policy
// to callers; UBUS_METHOD_NOARG publishes none. The macros leave some fields of each entry unset,
// hence the silenced warning.
const ubus_method tavac_methods[] = {
    UBUS_METHOD("pub", handle_pub, pub_policy),
    UBUS_METHOD("pub_group", handle_pub_group, pub_policy),
    UBUS_METHOD("update_client", handle_update_client, client_policy),
    UBUS_METHOD("del_client", handle_del_client, client_policy),
    UBUS_METHOD_NOARG("info", handle_info),
    UBUS_METHOD_NOARG("get_client", handle_get_client),
    UBUS_METHOD_NOARG("log", handle_log),
    UBUS_METHOD_NOARG("stats", handle_stats),
};

// Not const, because the bus library stores the type's id in it on registration.
ubus_object_type tavac_type = UBUS_OBJECT_TYPE("tavac", tavac_methods);
#pragma GCC diagnostic pop

// Starts from an all-zero object, so every field not set here is null or 0. The methods are given
// twice: the type describes them to the bus, while calls are dispatched through the object's own
// list. Both must name the same table. Its size is computed, so a new method needs only a new
// entry there.
ubus_object make_tavac_object() {
    ubus_object object{};
    object.name = "tavac";
    object.type = &tavac_type;
    object.methods = tavac_methods;
    object.n_methods = ARRAY_SIZE(tavac_methods);
    return object;
}

} // namespace

// Writable and alive for the whole process, since the bus library writes the assigned id into it
// and keeps a pointer to it while it is registered.
struct ubus_object tavac_object = make_tavac_object();
