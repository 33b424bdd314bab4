#include "event_gate.h"

#include <gtest/gtest.h>

namespace {

// One step: an event offered with this port (start: whether it starts at
// once), or the running one ending (port: what starts next, 0 for nothing).
struct gate_step {
    const char *name;
    bool ends;
    int32_t port;
    bool start;
};

TEST(DiscoveryEventGate, OneRunsAndOnlyTheLatestWaits) {
    const gate_step steps[] = {
        {"first starts at once", false, 1, true},     {"second waits", false, 2, false},
        {"third replaces it", false, 3, false},       {"fourth replaces that", false, 4, false},
        {"the end starts the latest", true, 4, true}, {"offered while that runs", false, 5, false},
        {"its end starts it", true, 5, true},         {"its end starts nothing", true, 0, false},
        {"idle again: at once", false, 6, true},      {"ends with nothing waiting", true, 0, false},
    };
    event_gate g;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.ends) {
            ac_profile next = {};
            EXPECT_EQ(event_gate_ended(g, &next), s.start);
            if (s.start) {
                EXPECT_EQ(next.port, s.port);
                EXPECT_STREQ(next.mac, "02:00:00:00:00:01");
                EXPECT_STREQ(next.proto, "mqtt");
            }
        } else {
            EXPECT_EQ(event_gate_offer(g, "02:00:00:00:00:01", "10.0.0.1", "mqtt", s.port),
                      s.start);
        }
        EXPECT_EQ(g.running, s.start || (!s.ends && !s.start));
    }
    EXPECT_EQ(g.coalesced, 2u);
}

} // namespace
