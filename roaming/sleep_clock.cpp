#include "sleep_clock.h"

#include "ubox.h"

#include <csignal>
#include <ctime>
#include <poll.h>

namespace {

bool cancelled() {
    return *static_cast<volatile bool *>(&uloop_cancelled);
}

// deadline - now, or false when it has passed.
bool time_left(const timespec &deadline, timespec &left) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    return left.tv_sec >= 0 && (left.tv_sec > 0 || left.tv_nsec > 0);
}

} // namespace

void sleep_clock::sleep_seconds(int32_t seconds) {
    if (seconds <= 0)
        return;
    // The stop signals stay blocked between the check of the flag and the
    // wait, which unblocks them atomically: one that arrives in between
    // cuts the wait short instead of being slept through.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, &old);
    sigset_t during = old;
    sigdelset(&during, SIGTERM);
    sigdelset(&during, SIGINT);

    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    timespec left;
    while (!cancelled() && time_left(deadline, left))
        ppoll(nullptr, 0, &left, &during);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

int64_t sleep_clock::wall_seconds() {
    return int64_t(time(nullptr));
}
