// A kept MQTT session: the session expiry setting, and the messages the
// broker sends again after a reconnect, which must not start a second
// worker for a message already handed on.
#include "log.h"
#include "resend_filter.h"
#include "session_expiry.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool resend(resend_filter &f, int id, const char *topic, const char *payload) {
    return f.is_resend(id, topic, payload, strlen(payload));
}

TEST(ResendFilter, TheMessageInFlightAtTheLossComesOnceOnly) {
    resend_filter f;
    f.connection_accepted(false);
    EXPECT_FALSE(resend(f, 7, "upload/a", "one"));
    EXPECT_FALSE(resend(f, 8, "upload/a", "two"));
    // Lost before the acknowledgement of 8 reached the broker, which kept
    // the session and sends 8 again first.
    f.connection_accepted(true);
    EXPECT_TRUE(resend(f, 8, "upload/a", "two"));
    EXPECT_FALSE(resend(f, 9, "upload/a", "three"));
    // Twice in a row: 9 is the one in flight now.
    f.connection_accepted(true);
    EXPECT_TRUE(resend(f, 9, "upload/a", "three"));
}

TEST(ResendFilter, OnlyTheSameMessageUnderTheSameIdOfAKeptSession) {
    struct row {
        const char *name;
        bool session_present;
        int id;
        const char *topic;
        const char *payload;
        bool resend;
    };
    const row rows[] = {
        {"same message, kept session", true, 8, "upload/a", "two", true},
        {"session not kept", false, 8, "upload/a", "two", false},
        {"another id", true, 9, "upload/a", "two", false},
        {"another payload", true, 8, "upload/a", "twO", false},
        {"another topic", true, 8, "upload/b", "two", false},
        // The topic and payload are hashed apart: the boundary counts.
        {"boundary moved", true, 8, "upload/at", "wo", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        resend_filter f;
        f.connection_accepted(false);
        ASSERT_FALSE(resend(f, 8, "upload/a", "two"));
        f.connection_accepted(r.session_present);
        EXPECT_EQ(resend(f, r.id, r.topic, r.payload), r.resend);
    }
}

TEST(ResendFilter, ANewMessageEndsTheResends) {
    resend_filter f;
    f.connection_accepted(false);
    ASSERT_FALSE(resend(f, 8, "upload/a", "two"));
    f.connection_accepted(true);
    // The broker sends what it had in flight first; once something new has
    // come, a message like the old one is new too (the id came round again).
    EXPECT_FALSE(resend(f, 1, "upload/a", "other"));
    EXPECT_FALSE(resend(f, 8, "upload/a", "two"));
    // And a resend is recognised once only.
    f.connection_accepted(true);
    EXPECT_TRUE(resend(f, 8, "upload/a", "two"));
    EXPECT_FALSE(resend(f, 8, "upload/a", "two"));
}

struct expiry_case {
    const char *value;
    uint32_t seconds;
    bool refused;
};

TEST(SessionExpiry, SettingWithinItsRange) {
    log_open("session-test", 0, 3);
    const expiry_case cases[] = {
        {nullptr, DEFAULT_SESSION_EXPIRY_S, false},
        {"0", 0, false},
        {"1", 1, false},
        {"86400", SESSION_EXPIRY_LIMIT_S, false},
        {"86401", DEFAULT_SESSION_EXPIRY_S, true},
        {"-1", DEFAULT_SESSION_EXPIRY_S, true},
        {"", DEFAULT_SESSION_EXPIRY_S, true},
        {"5m", DEFAULT_SESSION_EXPIRY_S, true},
        {" 5", DEFAULT_SESSION_EXPIRY_S, true},
        {"99999999999999999999", DEFAULT_SESSION_EXPIRY_S, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        stderr_capture err;
        EXPECT_EQ(session_expiry_from(c.value), c.seconds);
        EXPECT_EQ(err.text().find("TAVAC_SESSION_EXPIRY") != std::string::npos, c.refused)
            << err.text();
    }
}

} // namespace
