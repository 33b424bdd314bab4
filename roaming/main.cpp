// tavstaroam: the station roaming daemon. Wires the roaming logic to the
// event loop, the UCI reader, the wireless library, real commands and real
// waits. Takes no arguments; runs until SIGTERM, then exits with 0.
#include "exec_commands.h"
#include "iwinfo_link.h"
#include "log.h"
#include "marker_file.h"
#include "roam_cycle.h"
#include "roam_timer.h"
#include "sleep_clock.h"
#include "status_file.h"
#include "term_signal.h"
#include "uci_option.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Process-wide, as the state it holds lives for the whole run.
roam_daemon daemon_state;

} // namespace

int main() {
    // "error" lines reach a pipe at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    log_open("tavstaroam", 1, 3);
    install_signals();
    if (uloop_init() < 0) {
        log_message(0, "uloop_init: %s\n", strerror(errno));
        return 1;
    }

    iwinfo_link link;
    exec_commands commands;
    sleep_clock clock;
    marker_file marker(kRoamMarker);
    status_files status(kStatusDir, clock);
    daemon_state.io = roam_io{&link, &commands, &clock, &marker, &status};
    daemon_state.read = read_uci_option;

    roam_start(daemon_state);
    term_signal_guard_loop_start();
    uloop_run();
    uloop_done();
    return 0;
}
