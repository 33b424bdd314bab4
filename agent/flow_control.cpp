#include "flow_control.h"

#include "log.h"

#include <cerrno>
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
    if (!value)
        return DEFAULT_MAX_WORKERS;
    char *end = nullptr;
    errno = 0;
    long n = strtol(value, &end, 10);
    bool digits_only = end != value && *end == '\0' && value[0] >= '0' && value[0] <= '9';
    if (!digits_only || errno == ERANGE || n < 1 || n > MAX_WORKERS_LIMIT) {
        log_message(1, "TAVAC_MAX_WORKERS %s refused", value);
        return DEFAULT_MAX_WORKERS;
    }
    return static_cast<int>(n);
}

int max_workers_from_environment() {
    return max_workers_from(getenv("TAVAC_MAX_WORKERS"));
}
