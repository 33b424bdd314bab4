#include "flow_control.h"

#include "number_setting.h"

#include <cstdlib>

bool may_take_message(const take_gate &gate) {
    if (gate.stopping)
        return false;
    if (gate.running + gate.waiting < gate.limit + READ_AHEAD_MESSAGES)
        return true;
    return gate.acks_awaited &&
           gate.waiting < gate.limit + READ_AHEAD_MESSAGES + gate.receive_maximum;
}

int max_workers_from(const char *value) {
    return static_cast<int>(
        number_setting("TAVAC_MAX_WORKERS", value, 1, MAX_WORKERS_LIMIT, DEFAULT_MAX_WORKERS));
}

int max_workers_from_environment() {
    return max_workers_from(getenv("TAVAC_MAX_WORKERS"));
}
