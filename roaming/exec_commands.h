// The command runner over real processes: started without a shell, found
// through PATH, waited for one at a time, each for a bounded time.
#pragma once

#include "roam_io.h"

#include <ctime>
#include <sys/types.h>

// A command runs for at most this long. The slowest command the daemon
// starts is tavbss.sh, which may scan both bands itself (a few seconds);
// wpa_cli and tavled answer at once. 30 s is far above any of them, and
// still keeps a stuck supplicant socket from stopping roaming for good.
constexpr int kCommandLimitMs = 30000;

// A program's time is bounded by the program, not by what it leaves
// behind: once it has ended, what it wrote is in the pipe already, and a
// child it started in the background (and that inherited the pipe) may hold
// the pipe open for as long as it runs. The output is read for this much
// longer, then what is still in the pipe, and the child is left alone. Short
// against the 3 s tick; long enough for a helper that still answers at once.
constexpr int kLeftoverGraceMs = 100;

// Once the event loop is cancelled (SIGTERM), the command that runs and
// those still left in the tick share this much time in all, so that the
// daemon ends within a second: one that runs when it is up is killed, and
// none is started after it. A quick command in flight still ends by itself.
constexpr int kStopBudgetMs = 800;

class exec_commands final : public roam_commands {
  public:
    explicit exec_commands(int limit_ms = kCommandLimitMs) : limit_ms_(limit_ms) {}

    // A program that cannot be started, or that is killed at its limit
    // (SIGKILL to its process group, then reaped), is logged at level 3,
    // and the caller goes on as after any other failed command. A program
    // that has ended is never killed, nor is anything it left running.
    void run(const char *const *argv) override;
    void run_reading(const char *const *argv, output_sink &sink) override;

  private:
    // False, and logged, once the stop budget is spent.
    bool may_start(const char *name);
    // Waits for pid to end, handing what arrives on out_fd (-1: nothing to
    // read) to sink until the end of the output or the grace after the
    // exit, and kills its group at its deadline when it has not ended.
    void wait_for(pid_t pid, const char *name, int out_fd, output_sink *sink);
    // The end of the stop budget, fixed when the cancel is first seen.
    const timespec &stop_deadline();

    int limit_ms_;
    bool stopping_ = false;
    timespec stop_at_ = {};
};
