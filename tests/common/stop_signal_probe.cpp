// The daemons' SIGTERM at the worst moment: its handler runs after the
// loop's last look at the cancel flag and before the wait begins. This
// program's own epoll_wait and epoll_pwait stand in for the C library's and
// raise the signal first, once armed. Built against the host libubox and
// against OpenWrt's; each must stop at once.
//
//   stop_signal_probe term|discovery
// term: install_signals and term_signal_guard_loop_start (tavac,
// tavstaroam); discovery: install_signal_handlers and
// hold_sigterm_until_loop (tavdis). Prints what happened, one line each.
#include "daemon.h"
#include "term_signal.h"
#include "ubox.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/epoll.h>

namespace {

volatile bool armed = false;
bool raised = false;
// What the wait after the signal gave: 0 when it slept to its timeout.
int after_signal = -2;

// The next wait that may sleep raises SIGTERM before it begins; true then.
bool raise_if_armed(int timeout) {
    if (!armed || timeout == 0)
        return false;
    armed = false;
    raised = true;
    raise(SIGTERM);
    return true;
}

int note(bool signalled, int result) {
    if (signalled)
        after_signal = result;
    return result;
}

template <typename F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void on_arm(uloop_timeout *) {
    armed = true;
}

void on_late(uloop_timeout *) {
    uloop_end();
}

} // namespace

extern "C" int epoll_wait(int epfd, epoll_event *events, int max, int timeout) {
    using fn = int (*)(int, epoll_event *, int, int);
    static fn next = real<fn>("epoll_wait");
    bool signalled = raise_if_armed(timeout);
    return note(signalled, next(epfd, events, max, timeout));
}

extern "C" int epoll_pwait(int epfd, epoll_event *events, int max, int timeout,
                           const sigset_t *mask) {
    using fn = int (*)(int, epoll_event *, int, int, const sigset_t *);
    static fn next = real<fn>("epoll_pwait");
    bool signalled = raise_if_armed(timeout);
    return note(signalled, next(epfd, events, max, timeout, mask));
}

int main(int argc, char **argv) {
    bool discovery = argc > 1 && strcmp(argv[1], "discovery") == 0;
    if (argc < 2 || (!discovery && strcmp(argv[1], "term") != 0)) {
        fprintf(stderr, "usage: %s term|discovery\n", argv[0]);
        return 2;
    }
    if (discovery)
        install_signal_handlers();
    else
        install_signals();
    uloop_init();
    if (discovery)
        hold_sigterm_until_loop();
    else
        term_signal_guard_loop_start();
    // After the set-up's own zero timeout: the loop is running.
    uloop_timeout arm = {};
    arm.cb = on_arm;
    uloop_timeout_set(&arm, 0);
    // A wait that sleeps through the signal ends here, and so does the run
    // (the flag is set).
    uloop_timeout late = {};
    late.cb = on_late;
    uloop_timeout_set(&late, 2000);
    uloop_run();
    printf("raised: %s\n", raised ? "yes" : "no");
    printf("%s\n", after_signal == 0 ? "slept through the signal" : "stopped at once");
    uloop_done();
    return 0;
}
