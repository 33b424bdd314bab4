#include "routing.h"

#include "log.h"
#include "registry.h"
#include "stats.h"
#include "worker.h"

#include <cstring>
#include <json-c/json.h>
#include <mosquitto.h>
#include <unistd.h>

namespace {

const char offline_prefix[] = "offline/";
constexpr size_t offline_prefix_length = sizeof offline_prefix - 1;

void run_worker_with(const char *text, size_t length, void *topic) {
    if (length > envelope_max()) {
        ++stats.envelopes_too_large;
        log_message(0, "envelope of %s too large for a worker (%zu bytes, at most %zu)",
                    static_cast<const char *>(topic), length, envelope_max());
        return;
    }
    start_worker(text);
}

} // namespace

// Computed on every call: a function-local static would need libstdc++'s
// initialisation guard (__cxa_guard_acquire), and the page size is at hand.
size_t envelope_max() {
    return 32 * size_t(sysconf(_SC_PAGESIZE)) - 1;
}

int make_envelope(const char *topic, const char *payload, envelope_user use, void *context) {
    json_object *envelope = json_object_new_object();
    if (!envelope) {
        log_message(0, "json object error for (%s)", topic);
        return -1;
    }
    json_object *topic_text = json_object_new_string(topic);
    if (!topic_text) {
        log_message(0, "json msg topic %s error", topic);
        json_object_put(envelope);
        return -1;
    }
    json_object_object_add(envelope, "topic", topic_text);
    json_object *payload_text = json_object_new_string(payload);
    if (!payload_text) {
        log_message(0, "json msg payload %s error", topic);
        json_object_put(envelope);
        return -1;
    }
    json_object_object_add(envelope, "payload", payload_text);
    size_t length = 0;
    const char *text =
        json_object_to_json_string_length(envelope, JSON_C_TO_STRING_SPACED, &length);
    if (text)
        use(text, length, context);
    json_object_put(envelope);
    return text ? 0 : -1;
}

void on_message(struct mosquitto *, void *, const struct mosquitto_message *message) {
    const char *topic = message->topic;
    bool offline = strncmp(topic, offline_prefix, offline_prefix_length) == 0;
    if (offline)
        ++stats.received_offline;
    else if (strncmp(topic, "upload/", 7) == 0)
        ++stats.received_upload;
    else if (strncmp(topic, "rpc_rsp/", 8) == 0)
        ++stats.received_rpc_rsp;
    else
        ++stats.received_other;
    if (!message->payload || message->payloadlen == 0) {
        ++stats.received_empty;
        log_message(4, "message: %s (null)", topic);
        return;
    }
    if (offline) {
        client_delete(topic + offline_prefix_length);
        return;
    }
    // The library ends every payload with a zero byte, so it reads as text.
    if (make_envelope(topic, static_cast<const char *>(message->payload), run_worker_with,
                      message->topic) != 0)
        ++stats.envelopes_failed;
}
