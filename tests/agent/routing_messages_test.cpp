// Routing of received messages: offline notices, empty payloads, and the
// envelope text that reaches the worker.
#include "log.h"
#include "routing.h"
#include "registry.h"
#include "stderr_capture.h"
#include "worker.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

std::vector<std::string> started;

// The worker side is a recorder here.
int start_worker(const char *envelope) {
    started.emplace_back(envelope);
    return 0;
}

namespace {

void deliver(const char *topic, const std::string *payload) {
    std::string copy = payload ? *payload : std::string();
    mosquitto_message m{};
    m.topic = const_cast<char *>(topic);
    // The library ends every payload with a zero byte beyond its length.
    m.payload = payload ? const_cast<char *>(copy.c_str()) : nullptr;
    m.payloadlen = payload ? static_cast<int>(payload->size()) : 0;
    on_message(nullptr, nullptr, &m);
}

std::vector<std::string> ids() {
    std::vector<std::string> out;
    clients_visit([](void *c, const char *key, int32_t,
                     const char *) { static_cast<std::vector<std::string> *>(c)->push_back(key); },
                  &out);
    return out;
}

struct envelope_case {
    const char *name;
    const char *topic;
    std::string payload;
    const char *envelope;
};

TEST(RoutingMessages, EnvelopeIsJsonCDefaultText) {
    const envelope_case cases[] = {
        {"plain", "upload/dev1", "hello", R"({ "topic": "upload\/dev1", "payload": "hello" })"},
        {"quotes and backslash", "upload/a\"b", "say \"hi\" \\ there",
         R"({ "topic": "upload\/a\"b", "payload": "say \"hi\" \\ there" })"},
        {"solidus", "rpc_rsp/x/y", "a/b", R"({ "topic": "rpc_rsp\/x\/y", "payload": "a\/b" })"},
        {"non-ASCII passes as bytes", "upload/\xc3\xa9t\xc3\xa9", "\xe2\x82\xac 5",
         "{ \"topic\": \"upload\\/\xc3\xa9t\xc3\xa9\", \"payload\": \"\xe2\x82\xac 5\" }"},
        {"control characters", "upload/t", "a\tb\nc\x01",
         R"({ "topic": "upload\/t", "payload": "a\tb\nc\u0001" })"},
        {"cut at the first zero byte", "upload/z", std::string("before\0after", 12),
         R"({ "topic": "upload\/z", "payload": "before" })"},
        {"zero byte first", "upload/z", std::string("\0x", 2),
         R"({ "topic": "upload\/z", "payload": "" })"},
        {"any other topic", "other", "p", R"({ "topic": "other", "payload": "p" })"},
        {"offline without its slash", "offlinex/a", "p",
         R"({ "topic": "offlinex\/a", "payload": "p" })"},
        {"offline alone", "offline", "p", R"({ "topic": "offline", "payload": "p" })"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        deliver(c.topic, &c.payload);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], c.envelope);
    }
}

TEST(RoutingMessages, OfflineNoticeRemovesTheClient) {
    clients_init();
    log_open("test", 0, 0);
    client_upsert("dev1", "i");
    client_upsert("dev2", "i");
    client_upsert("", "i");
    client_upsert("abcdefghijkl", "i");
    client_upsert("abcdefghijklmnop", "i");
    started.clear();
    std::string payload = "bye";
    deliver("offline/dev1", &payload);
    EXPECT_EQ(ids(), (std::vector<std::string>{"", "abcdefghijkl", "abcdefghijklmnop", "dev2"}));
    deliver("offline/", &payload); // the empty id
    EXPECT_EQ(ids(), (std::vector<std::string>{"abcdefghijkl", "abcdefghijklmnop", "dev2"}));
    // One device's notice never removes another whose id begins the same.
    deliver("offline/abcdefghijklXYZ", &payload);
    EXPECT_EQ(ids(), (std::vector<std::string>{"abcdefghijkl", "abcdefghijklmnop", "dev2"}));
    deliver("offline/abcdefghijklmnop", &payload);
    EXPECT_EQ(ids(), (std::vector<std::string>{"abcdefghijkl", "dev2"}));
    deliver("offline/abcdefghijkl", &payload);
    EXPECT_EQ(ids(), (std::vector<std::string>{"dev2"}));
    deliver(("offline/" + std::string(client_id_max + 1, 'd')).c_str(), &payload);
    deliver("offline/nobody", &payload);
    EXPECT_EQ(ids(), (std::vector<std::string>{"dev2"}));
    EXPECT_TRUE(started.empty());
}

TEST(RoutingMessages, EmptyPayloadIsOnlyLogged) {
    clients_init();
    client_upsert("dev1", "i");
    started.clear();
    stderr_capture capture;
    log_open("test", 0, 4);
    std::string empty;
    deliver("offline/dev1", &empty);
    deliver("upload/dev1", nullptr);
    EXPECT_EQ(capture.text(), "message: offline/dev1 (null)message: upload/dev1 (null)");
    EXPECT_EQ(ids(), (std::vector<std::string>{"dev1"}));
    EXPECT_TRUE(started.empty());
}

TEST(RoutingMessages, MakeEnvelopeGivesTheTextForTheCallOnly) {
    std::string seen;
    int rc = make_envelope(
        "t", "p",
        [](const char *text, size_t length, void *c) {
            EXPECT_EQ(length, strlen(text));
            *static_cast<std::string *>(c) = text;
        },
        &seen);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, R"({ "topic": "t", "payload": "p" })");
}

// An envelope is one argument of the worker's command; one too long for
// that is refused before any process is made, with a line at level 0.
TEST(RoutingMessages, EnvelopeTooLongForAnArgumentStartsNoWorker) {
    EXPECT_EQ(envelope_max(), 32 * size_t(sysconf(_SC_PAGESIZE)) - 1);
    // { "topic": "upload\/x", "payload": "" } around the payload.
    const size_t frame = strlen(R"({ "topic": "upload\/x", "payload": "" })");
    const size_t fits = envelope_max() - frame;
    struct size_case {
        const char *name;
        std::string payload;
        bool started;
        size_t envelope_bytes;
    };
    const size_case cases[] = {
        {"exactly the longest", std::string(fits, 'a'), true, envelope_max()},
        {"one byte more", std::string(fits + 1, 'a'), false, envelope_max() + 1},
        {"140,000 bytes", std::string(140000, 'a'), false, 140000 + frame},
        // Each solidus is written as two characters.
        {"70,000 solidus characters", std::string(70000, '/'), false, 140000 + frame},
        {"control bytes take six", std::string(22000, '\x01'), false, 132000 + frame},
    };
    log_open("test", 0, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        stderr_capture capture;
        deliver("upload/x", &c.payload);
        EXPECT_EQ(started.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(started[0].size(), c.envelope_bytes);
            EXPECT_EQ(capture.text(), "");
        } else {
            EXPECT_EQ(capture.text(), "envelope of upload/x too large for a worker (" +
                                          std::to_string(c.envelope_bytes) + " bytes, at most " +
                                          std::to_string(envelope_max()) + ")");
        }
    }
}

} // namespace
