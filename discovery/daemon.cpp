#include "daemon.h"

#include "loop_wake.h"
#include "ubox.h"

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives false when the fork failed (reported; the caller stays in the
// foreground). The parent never returns.
bool fork_and_leave_parent() {
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork error:\n");
        return false;
    }
    if (pid > 0)
        _exit(0);
    return true;
}

void on_sigterm(int) {
    uloop_cancelled = true;
    loop_wake();
}

sigset_t sigterm_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

uloop_timeout release_timeout;

void on_release(uloop_timeout *) {
    const sigset_t set = sigterm_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace

void become_daemon(bool detach) {
    umask(0);
    if (!detach || !fork_and_leave_parent())
        return;
    setsid();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGHUP, &ignore, nullptr) < 0)
        perror("sigaction error:");
    fork_and_leave_parent();
}

void install_signal_handlers() {
    loop_wake_open();
    const sigset_t set = sigterm_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    struct sigaction term = {};
    term.sa_handler = on_sigterm;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void hold_sigterm_until_loop() {
    loop_wake_watch();
    release_timeout.cb = on_release;
    uloop_timeout_set(&release_timeout, 0);
}
