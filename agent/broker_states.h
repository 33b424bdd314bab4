// The decisions of the MQTT session on what the library reports: which state
// follows, which agent event is raised, what happens to the socket watch and
// to broker_timer. Plain data, so that tests can walk the state table.
#pragma once

// broker_timer's periods: while disconnected (the next attempt), and while
// connected or connecting (flushing, the session's keepalive, and while connecting
// the library's housekeeping).
constexpr int RETRY_PERIOD_MS = 5000;
constexpr int SERVICE_PERIOD_MS = 1000;

enum link_change {
    LINK_STARTED,     // a connect call succeeded: the broker's answer is awaited
    LINK_NOT_STARTED, // a connect call failed
    LINK_ACCEPTED,    // on_connect with result 0
    LINK_REFUSED,     // on_connect with any other result
    LINK_LOST,        // on_disconnect
};

struct link_step {
    int next_state;          // a broker_state_value
    const char *agent_event; // "online", "offline", or null for none
    bool watch;              // start watching the client's socket
    bool stop_watching;
    bool subscribe; // send the three subscriptions
    int timer_ms;   // set broker_timer to this, or 0 to leave it
};

// The step for change in state (a broker_state_value).
link_step link_next(int state, link_change change);

// The MQTT 3.1.1 return code (1 to 5) that means what an MQTT v5 CONNACK
// reason code means, so that a refusal is logged in the same words whatever
// the protocol; any other code as it is. 3.1.1 codes pass unchanged.
int connack_code_v311(int reason);
