// Daemon mode: detaching from the starting command and its terminal.
#pragma once

#include <sys/types.h>

// The system calls that daemonize makes, so that a test can play them.
struct daemon_ops {
    pid_t (*fork)();
    pid_t (*setsid)();
    int (*ignore_hangup)();   // 0, or -1 with errno set
    void (*exit)(int status); // ends the calling process; never returns in the program
};

// The calls of the running system; exit is _exit.
extern const daemon_ops system_daemon_ops;

// Sets the file-creation mask to 0, forks (the parent ends with status 0),
// starts a new session, ignores SIGHUP and forks again (the first child ends
// with status 0), so that the caller goes on as a process that is no session
// leader and can get no terminal. A failed fork is reported in the manner of
// perror and the caller goes on in the process it is in. The working
// directory and the standard descriptors stay as they are.
void daemonize(const daemon_ops &ops = system_daemon_ops);
