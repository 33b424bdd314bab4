// The clock over real time: waits on the monotonic clock and ends a wait
// early when the event loop has been cancelled (SIGTERM or SIGINT).
#pragma once

#include "roam_io.h"

class sleep_clock final : public roam_clock {
  public:
    // Does not wait at all once the loop is cancelled, so that a daemon
    // asked to stop runs the rest of its tick without waiting.
    void sleep_seconds(int32_t seconds) override;
    int64_t wall_seconds() override;
};
