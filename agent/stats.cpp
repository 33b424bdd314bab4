#include "stats.h"

#include <ctime>

namespace {

constexpr agent_stats initial_stats() {
    agent_stats s{};
    s.connected_since = -1;
    return s;
}

} // namespace

agent_stats stats = initial_stats();

int64_t stats_now_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec);
}
