// Waking the event loop from a signal handler. A handler that only sets
// uloop_cancelled is slept through when its signal comes after the loop's
// last look at the flag and before its wait has begun: OpenWrt's uloop
// waits in a plain epoll_wait, and the signal then interrupts nothing. A
// byte written to a pipe that the loop watches ends that wait at once.
#pragma once

// Makes the pipe (both ends close on exec and do not block). Call before
// installing a handler that calls loop_wake; again is harmless. Without the
// pipe (no descriptors left) the flag alone still ends the loop at its next
// event.
void loop_wake_open();

// The loop watches the pipe, and drains it when woken. After uloop_init.
void loop_wake_watch();

// From a signal handler: async-signal-safe, leaves errno as it was.
void loop_wake();
