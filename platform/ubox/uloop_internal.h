// What the loop's files share among themselves; not part of the library's
// interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define ULOOP_HIDDEN __attribute__((visibility("hidden")))

// The epoll descriptor (-1 before uloop_init) and the fetched-event buffer.
ULOOP_HIDDEN int uloop__epoll_fd(void);
ULOOP_HIDDEN void uloop__set_epoll_fd(int fd);
ULOOP_HIDDEN void uloop__forget_events(void);

// Timeouts: fire the expired ones; ms to the earliest deadline (-1: none);
// disarm all.
ULOOP_HIDDEN void uloop__run_timeouts(void);
ULOOP_HIDDEN int64_t uloop__next_deadline_ms(void);
ULOOP_HIDDEN void uloop__cancel_timeouts(void);

// Processes: reap every ended child; drop all watches.
ULOOP_HIDDEN void uloop__reap_children(void);
ULOOP_HIDDEN void uloop__cancel_processes(void);

// Signals recorded by uloop's handlers.
ULOOP_HIDDEN bool uloop__sigchld_pending(void);
ULOOP_HIDDEN void uloop__clear_sigchld(void);
ULOOP_HIDDEN int uloop__last_signal(void);
ULOOP_HIDDEN void uloop__clear_signal(void);
