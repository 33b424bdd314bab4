#include "term_signal.h"

#include "ubox.h"

#include <csignal>

void on_term_signal(int signal_number) {
    (void)signal_number;
    uloop_cancelled = true;
}

void install_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_term_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
