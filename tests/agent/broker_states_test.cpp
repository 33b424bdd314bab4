#include "broker_states.h"

#include "broker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char *state_name(int state) {
    switch (state) {
    case BROKER_DISCONNECTED:
        return "disconnected";
    case BROKER_CONNECTED:
        return "connected";
    default:
        return "connecting";
    }
}

struct transition_case {
    int from;
    link_change change;
    int to;
    const char *event; // null: none
    bool watch;
    bool stop_watching;
    bool subscribe;
    int timer_ms;
};

TEST(SessionStates, TheStateTableHolds) {
    const transition_case cases[] = {
        {BROKER_CONNECTING, LINK_ACCEPTED, BROKER_CONNECTED, "online", false, false, true, 0},
        // Accepted without a watched socket: the watch starts now.
        {BROKER_DISCONNECTED, LINK_ACCEPTED, BROKER_CONNECTED, "online", true, false, true, 0},
        {BROKER_CONNECTING, LINK_REFUSED, BROKER_DISCONNECTED, nullptr, false, true, false,
         RETRY_PERIOD_MS},
        {BROKER_CONNECTED, LINK_REFUSED, BROKER_DISCONNECTED, "offline", false, true, false,
         RETRY_PERIOD_MS},
        {BROKER_DISCONNECTED, LINK_REFUSED, BROKER_DISCONNECTED, nullptr, false, true, false,
         RETRY_PERIOD_MS},
        {BROKER_CONNECTING, LINK_LOST, BROKER_DISCONNECTED, nullptr, false, true, false,
         RETRY_PERIOD_MS},
        {BROKER_CONNECTED, LINK_LOST, BROKER_DISCONNECTED, "offline", false, true, false,
         RETRY_PERIOD_MS},
        // The library reports the loss after a refusal as well.
        {BROKER_DISCONNECTED, LINK_LOST, BROKER_DISCONNECTED, nullptr, false, true, false,
         RETRY_PERIOD_MS},
        // Connect calls, made while disconnected.
        {BROKER_DISCONNECTED, LINK_STARTED, BROKER_CONNECTING, nullptr, true, false, false,
         SERVICE_PERIOD_MS},
        {BROKER_DISCONNECTED, LINK_NOT_STARTED, BROKER_DISCONNECTED, nullptr, false, false, false,
         RETRY_PERIOD_MS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << state_name(c.from) << " change " << c.change);
        link_step step = link_next(c.from, c.change);
        EXPECT_EQ(step.next_state, c.to);
        if (c.event)
            EXPECT_STREQ(step.agent_event, c.event);
        else
            EXPECT_EQ(step.agent_event, nullptr);
        EXPECT_EQ(step.watch, c.watch);
        EXPECT_EQ(step.stop_watching, c.stop_watching);
        EXPECT_EQ(step.subscribe, c.subscribe);
        EXPECT_EQ(step.timer_ms, c.timer_ms);
    }
}

TEST(SessionStates, PeriodsAreFiveSecondsAndOneSecond) {
    EXPECT_EQ(RETRY_PERIOD_MS, 5000);
    EXPECT_EQ(SERVICE_PERIOD_MS, 1000);
}

// What the connect calls and the library may report in a row, as the
// session meets it.
struct history_case {
    const char *name;
    std::vector<link_change> steps;
    std::vector<std::string> events;
};

TEST(SessionStates, EventsAlternateStartingWithOnline) {
    const link_change connect = LINK_STARTED;
    const history_case cases[] = {
        {"refused twice, then accepted",
         {connect, LINK_REFUSED, LINK_LOST, connect, LINK_REFUSED, LINK_LOST, connect,
          LINK_ACCEPTED},
         {"online"}},
        {"accepted, lost, accepted",
         {connect, LINK_ACCEPTED, LINK_LOST, connect, LINK_ACCEPTED},
         {"online", "offline", "online"}},
        {"lost, failed attempts, accepted",
         {connect, LINK_ACCEPTED, LINK_LOST, LINK_LOST, connect, LINK_LOST, connect, LINK_ACCEPTED,
          LINK_REFUSED, LINK_LOST},
         {"online", "offline", "online", "offline"}},
        {"lost before the answer", {connect, LINK_LOST, connect, LINK_LOST}, {}},
        {"attempts that fail at once",
         {LINK_NOT_STARTED, LINK_NOT_STARTED, connect, LINK_ACCEPTED},
         {"online"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int state = BROKER_DISCONNECTED;
        std::vector<std::string> events;
        for (link_change s : c.steps) {
            link_step step = link_next(state, s);
            if (step.agent_event)
                events.push_back(step.agent_event);
            state = step.next_state;
        }
        EXPECT_EQ(events, c.events);
    }
}

// A refusal is logged in the same words over MQTT v5 as over 3.1.1.
TEST(SessionStates, V5RefusalsReadAsTheir311Codes) {
    const int rows[][2] = {{132, 1}, {133, 2}, {136, 3}, {134, 4},  {135, 5},
                           {1, 1},   {5, 5},   {0, 0},   {149, 149}};
    for (const auto &r : rows)
        EXPECT_EQ(connack_code_v311(r[0]), r[1]) << r[0];
}

} // namespace
