/*
 * uloop: the single-threaded event loop (host implementation over epoll).
 *
 * One iteration: expired timeouts fire in deadline order; then, after a
 * SIGCHLD, every ended child is reaped and its watchers are called; then the
 * cancel flag is checked; then the loop waits for descriptors (no longer than
 * up to the next deadline) and calls ONE descriptor callback before starting
 * the next iteration, so timers are checked between descriptor callbacks.
 *
 * All structs below are owned by the caller, must be zero-initialised before
 * first use, and must stay alive while registered. Callbacks may add, change
 * or remove any registration, including their own.
 */
#ifndef LIBUBOX_ULOOP_H
#define LIBUBOX_ULOOP_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct uloop_fd;
struct uloop_timeout;
struct uloop_process;

/* events is a mask of ULOOP_READ / ULOOP_WRITE; it can be 0 when only an
 * error or hang-up happened (see uloop_fd.eof / .error). */
typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);
/* status is the raw waitpid() status: use WIFEXITED() / WEXITSTATUS(). */
typedef void (*uloop_process_handler)(struct uloop_process *c, int status);

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
#define ULOOP_BLOCKING (1 << 3)
#define ULOOP_EVENT_MASK (ULOOP_READ | ULOOP_WRITE)
/* internal, not for clients */
#define ULOOP_EVENT_BUFFERED (1 << 4)
#define ULOOP_ERROR_CB (1 << 6)

struct uloop_fd {
    uloop_fd_handler cb; /* set before adding */
    int fd;              /* set before adding; never closed by the loop */
    bool eof;            /* peer hung up (EPOLLRDHUP); cleared by uloop_fd_add */
    bool error;          /* EPOLLERR / EPOLLHUP seen; cleared by uloop_fd_add */
    bool registered;     /* read-only: in the loop now */
    uint8_t flags;       /* read-only: the flags last added */
};

struct uloop_timeout {
    struct list_head list; /* internal */
    bool pending;          /* read-only: armed */
    uloop_timeout_handler cb;
    struct timeval time; /* internal: CLOCK_MONOTONIC deadline */
};

struct uloop_process {
    struct list_head list; /* internal */
    bool pending;          /* read-only: still waiting for the child */
    uloop_process_handler cb;
    pid_t pid; /* set before adding */
};

/* True while the loop is being stopped. A program's own signal handler may
 * set it; the loop then ends after the callback that is running. The loop
 * waits in a plain epoll_wait, as OpenWrt's does: a signal that comes after
 * its last look at the flag and before the wait is slept through until the
 * next event unless the handler also wakes the loop (a pipe it watches). */
extern bool uloop_cancelled;
/* Default true. Set false before uloop_init() to leave SIGCHLD alone (no
 * handler, no reaping). */
extern bool uloop_handle_sigchld;

/*
 * Creates the epoll descriptor and the wake-up pipe, and installs handlers for
 * SIGINT, SIGTERM (record the signal, set uloop_cancelled, wake the loop) and
 * SIGCHLD (when uloop_handle_sigchld), and ignores SIGPIPE; each only where the
 * current disposition is SIG_DFL, so an inherited SIG_IGN or a handler the
 * program installed first stays. Idempotent. Gives 0, or -1 on failure.
 */
int uloop_init(void);

/*
 * timeout < 0: runs until cancelled. timeout >= 0: one pass: runs the
 * timeouts and children that are due, waits once, at most timeout ms (less
 * when a timeout comes due), and handles the descriptors' events; a timeout
 * that comes due during the wait runs in the next pass. The
 * outermost call resets uloop_cancelled on entry, except after a SIGINT or
 * SIGTERM that uloop's handler caught while no loop was running: then it
 * returns at once. Gives the number of the signal that stopped the loop
 * through uloop's own handler (SIGINT 2, SIGTERM 15), otherwise 0. Calls
 * uloop_init() first if that has not been done.
 */
int uloop_run_timeout(int timeout);

static inline int uloop_run(void) {
    return uloop_run_timeout(-1);
}

/* Stops the loop after the running callback. */
static inline void uloop_end(void) {
    uloop_cancelled = true;
}

/* True inside uloop_run while cancelled. */
bool uloop_cancelling(void);

/*
 * Puts back the signal dispositions where uloop's own are still installed,
 * closes the epoll descriptor and the pipe, and cancels every timeout and
 * process watch (their pending becomes false). uloop_fd structs keep their
 * registered flag. uloop_init() may be called again afterwards.
 */
void uloop_done(void);

/*
 * Registers fd, or changes the flags of a registered one. flags without
 * ULOOP_READ or ULOOP_WRITE delete it. The first add without ULOOP_BLOCKING
 * sets O_NONBLOCK on the descriptor. With ULOOP_EDGE_TRIGGER the callback must
 * read until EAGAIN. On EPOLLERR / EPOLLHUP the fd is removed from the loop
 * before its callback is called, unless ULOOP_ERROR_CB is set. Clears eof and
 * error. Gives 0, or -1 (errno from epoll_ctl).
 */
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);

/* Unregisters fd and drops any of its events not yet delivered. Does not close
 * the descriptor. Gives 0 (also when it was not registered) or -1. */
int uloop_fd_delete(struct uloop_fd *sock);

/* Arms with the absolute deadline already in timeout->time. Gives 0, or -1 if
 * already pending. */
int uloop_timeout_add(struct uloop_timeout *timeout);
/* (Re)arms msecs from now on the monotonic clock; 0 means the next iteration.
 * The timeout is disarmed before its callback, so the callback may re-arm it. */
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
/* Disarms. Gives 0, or -1 if it was not pending. */
int uloop_timeout_cancel(struct uloop_timeout *timeout);
/* Milliseconds until the deadline (0 when overdue), or -1 if not pending. */
int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout);
/* As above, clamped to int. Deprecated: use uloop_timeout_remaining64. */
int uloop_timeout_remaining(struct uloop_timeout *timeout);

/*
 * Watches process->pid; add it right after fork(). When the child ends, the
 * watch is removed (pending false) and cb gets the raw wait status. The loop
 * reaps every child, watched or not. Gives 0, or -1 if already pending.
 */
int uloop_process_add(struct uloop_process *process);
/* Stops watching. Gives 0, or -1 if it was not pending. */
int uloop_process_delete(struct uloop_process *process);

#ifdef __cplusplus
}
#endif

#endif
