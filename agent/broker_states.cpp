#include "broker_states.h"

#include "broker.h"

link_step link_next(int state, link_change change) {
    link_step step = {BROKER_DISCONNECTED, nullptr, false, false, false, 0};
    if (change == LINK_STARTED) {
        step.next_state = BROKER_CONNECTING;
        step.watch = true;
        step.timer_ms = SERVICE_PERIOD_MS;
        return step;
    }
    if (change == LINK_NOT_STARTED) {
        // Connect calls are made only while disconnected; the next one
        // follows after the retry period.
        step.timer_ms = RETRY_PERIOD_MS;
        return step;
    }
    if (change == LINK_ACCEPTED) {
        step.next_state = BROKER_CONNECTED;
        step.agent_event = "online";
        // Only a connect call that succeeded put the socket under watch.
        step.watch = state != BROKER_CONNECTING;
        step.subscribe = true;
        return step;
    }
    // Refused or lost: "offline" only for a connection that had been
    // accepted, so that the events alternate, starting with "online".
    if (state == BROKER_CONNECTED)
        step.agent_event = "offline";
    step.stop_watching = true;
    step.timer_ms = RETRY_PERIOD_MS;
    return step;
}

int connack_code_v311(int reason) {
    switch (reason) {
    case 132: // unsupported protocol version
        return 1;
    case 133: // client identifier not valid
        return 2;
    case 136: // server unavailable
        return 3;
    case 134: // bad user name or password
        return 4;
    case 135: // not authorised
        return 5;
    default:
        return reason;
    }
}
