#include "flow_control.h"

#include "number_setting.h"

#include <cstdlib>

bool broker_read_allowed(const read_gate &gate) {
    if (gate.acks_overdue && gate.output_held)
        return true;
    long need = gate.receive_maximum > 0 ? long(gate.receive_maximum)
                                         : 1L + (gate.unacked > 0 ? gate.unacked : 0);
    if (!gate.output_held)
        need += PUBLISH_WINDOW;
    if (gate.queued + need > QUEUE_MAX_MESSAGES)
        return false;
    // Bytes the same way: half the queue is kept for what reads bring
    // beyond the check, a quarter more for reads that fetch acknowledgements.
    size_t byte_limit = gate.output_held ? QUEUE_MAX_BYTES / 4 * 3 : QUEUE_MAX_BYTES / 2;
    return gate.queued_bytes < byte_limit;
}

bool read_decision(read_gate gate, int64_t now_ms, int64_t last_ack_ms, read_pause *pause) {
    if (broker_read_allowed(gate)) {
        *pause = read_pause{};
        return true;
    }
    if (pause->since_ms < 0)
        pause->since_ms = now_ms;
    int64_t since = pause->since_ms > last_ack_ms ? pause->since_ms : last_ack_ms;
    gate.acks_overdue =
        (gate.output_held && pause->past_gate) || acks_overdue(gate.output_held, now_ms, since);
    pause->past_gate = broker_read_allowed(gate);
    return pause->past_gate;
}

int max_workers_from(const char *value) {
    return static_cast<int>(
        number_setting("TAVAC_MAX_WORKERS", value, 1, MAX_WORKERS_LIMIT, DEFAULT_MAX_WORKERS));
}

int max_workers_from_environment() {
    return max_workers_from(getenv("TAVAC_MAX_WORKERS"));
}
