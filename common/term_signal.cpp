#include "term_signal.h"

#include "loop_wake.h"
#include "ubox.h"

#include <csignal>

namespace {

volatile sig_atomic_t recorded_signal = 0;

uloop_timeout start_check = {};

void end_if_signalled(uloop_timeout *) {
    if (recorded_signal)
        uloop_end();
}

} // namespace

void on_term_signal(int signal_number) {
    recorded_signal = signal_number;
    uloop_cancelled = true;
    loop_wake();
}

void install_signals() {
    loop_wake_open();
    struct sigaction action = {};
    action.sa_handler = on_term_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int term_signal_received() {
    return recorded_signal;
}

void term_signal_guard_loop_start() {
    loop_wake_watch();
    start_check.cb = end_if_signalled;
    uloop_timeout_set(&start_check, 0);
}
