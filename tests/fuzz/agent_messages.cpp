// Fuzz target: an MQTT message as the agent's message callback gets it, with
// any topic and any payload. An empty payload does nothing; a topic under
// "offline/" removes exactly the client of that whole id and starts no
// worker; every other message starts exactly one worker whose envelope is a
// JSON object of exactly "topic" and "payload" that read back as the topic
// and the payload up to its first zero byte.
//
// start_worker is replaced at link time by the recorder below (the real one
// lives in worker.cpp of the agent library and forks), so the routing and
// the envelope run as built while no process is started.
//
// Input: the topic up to the first zero byte, the payload after it. When
// there is no zero byte the message has no payload, as the library hands
// over an empty one.
#include "fuzz_check.h"

#include "routing.h"
#include "registry.h"
#include "worker.h"

#include <json-c/json.h>
#include <mosquitto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_envelopes;

const char offline[] = "offline/";
constexpr size_t offline_length = sizeof offline - 1;

// The text a JSON string member holds, or false when it is missing or not a
// string.
bool member_text(json_object *o, const char *key, std::string &out) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    out.assign(json_object_get_string(v), size_t(json_object_get_string_len(v)));
    return true;
}

void check_envelope(const std::string &text, const std::string &topic, const std::string &payload) {
    json_tokener *tok = json_tokener_new();
    FUZZ_CHECK(tok);
    json_object *o = json_tokener_parse_ex(tok, text.c_str(), int(text.size()));
    FUZZ_CHECK(o && json_tokener_get_error(tok) == json_tokener_success);
    FUZZ_CHECK(size_t(json_tokener_get_parse_end(tok)) == text.size());
    json_tokener_free(tok);
    FUZZ_CHECK(json_object_is_type(o, json_type_object));
    FUZZ_CHECK(json_object_object_length(o) == 2);
    std::string t, p;
    FUZZ_CHECK(member_text(o, "topic", t) && t == topic);
    FUZZ_CHECK(member_text(o, "payload", p) && p == payload);
    // "topic" comes first.
    json_object_iter it;
    bool first = true;
    json_object_object_foreachC(o, it) {
        FUZZ_CHECK(!first || strcmp(it.key, "topic") == 0);
        first = false;
    }
    json_object_put(o);
}

} // namespace

int start_worker(const char *envelope) {
    g_envelopes.push_back(envelope);
    return 0;
}

int workers_running() {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    const size_t topic_length = strnlen(bytes, size);
    std::string topic(bytes, topic_length);
    const bool has_payload = topic_length < size;
    const size_t payload_length = has_payload ? size - topic_length - 1 : 0;

    // As the library hands it over: no payload at all when it is empty, and
    // a zero byte after the payload otherwise.
    std::vector<char> payload(payload_length + 1, '\0');
    if (payload_length)
        memcpy(payload.data(), bytes + topic_length + 1, payload_length);
    mosquitto_message m{};
    m.topic = &topic[0];
    m.payload = payload_length ? payload.data() : nullptr;
    m.payloadlen = int(payload_length);
    m.qos = 1;

    // Two known clients: the one an offline notice names (unless its id is
    // too long to be kept, or its text ends early), and another.
    const bool is_offline = topic.compare(0, offline_length, offline) == 0;
    const std::string named = is_offline ? topic.substr(offline_length) : "named";
    const std::string other = "other-client-id";
    clients_init();
    const bool kept = client_upsert(named.c_str(), "{}") == CLIENT_DONE;
    const bool same = strcmp(named.c_str(), other.c_str()) == 0;
    FUZZ_CHECK(kept == (strlen(named.c_str()) <= client_id_max));
    client_upsert(other.c_str(), "{}");
    const size_t before = clients_count();
    FUZZ_CHECK(before == (kept && !same ? 2u : 1u));

    g_envelopes.clear();
    on_message(nullptr, nullptr, &m);

    if (payload_length == 0) {
        FUZZ_CHECK(g_envelopes.empty() && clients_count() == before);
    } else if (is_offline) {
        FUZZ_CHECK(g_envelopes.empty());
        // The topic holds no zero byte, so the notice names exactly named.
        FUZZ_CHECK(clients_count() == (!kept ? 1u : same ? 0u : 1u));
    } else {
        FUZZ_CHECK(g_envelopes.size() == 1 && clients_count() == before);
        check_envelope(g_envelopes[0], topic, std::string(payload.data()));
    }
    clients_init();
    return 0;
}
