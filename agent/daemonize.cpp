#include "daemonize.h"

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

pid_t system_fork() {
    return fork();
}

pid_t system_setsid() {
    return setsid();
}

int system_ignore_hangup() {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(SIGHUP, &action, nullptr);
}

void system_exit(int status) {
    _exit(status);
}

} // namespace

const daemon_ops system_daemon_ops = {system_fork, system_setsid, system_ignore_hangup,
                                      system_exit};

void daemonize(const daemon_ops &ops) {
    umask(0);

    pid_t pid = ops.fork();
    if (pid < 0) {
        perror("fork error:\n");
        return; // in the foreground
    }
    if (pid > 0) {
        ops.exit(0);
        return;
    }

    ops.setsid();
    if (ops.ignore_hangup() < 0)
        perror("sigaction error:");

    pid = ops.fork();
    if (pid < 0) {
        perror("fork error:\n");
        return; // in the first child, a session leader
    }
    if (pid > 0) {
        ops.exit(0);
        return;
    }
}
