// The event loop: descriptors over epoll, a deadline-ordered timeout list and
// child watching. One thread; every callback runs from uloop_run_timeout().
#include "libubox/uloop.h"
#include "uloop_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <unistd.h>

#define ULOOP_MAX_EVENTS 10
#define ULOOP_MAX_NESTING 32

bool uloop_cancelled;
bool uloop_handle_sigchld = true;

static int epoll_fd = -1;

// Events fetched by the last wait and not yet handed out; one is dispatched
// per iteration. A deleted descriptor's entries are cleared (data.ptr NULL).
static struct epoll_event fetched[ULOOP_MAX_EVENTS];
static int fetched_count;
static int fetched_next;

// Descriptors whose callback is running. An event that a nested run fetches
// for one of them is held here and delivered when that callback returns.
struct active_fd {
    struct uloop_fd *fd;
    unsigned int events;
    bool again;
};
static struct active_fd active[ULOOP_MAX_NESTING];
static int active_depth;

static int run_depth;

static struct active_fd *find_active(const struct uloop_fd *fd) {
    for (int i = 0; i < active_depth; i++) {
        if (active[i].fd == fd)
            return &active[i];
    }
    return NULL;
}

int uloop__epoll_fd(void) {
    return epoll_fd;
}

void uloop__set_epoll_fd(int fd) {
    epoll_fd = fd;
}

void uloop__forget_events(void) {
    fetched_count = 0;
    fetched_next = 0;
}

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags) {
    if (!(flags & ULOOP_EVENT_MASK))
        return uloop_fd_delete(sock);

    if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
        int fl = fcntl(sock->fd, F_GETFL);
        if (fl >= 0 && !(fl & O_NONBLOCK))
            fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
    }

    struct epoll_event ev = {0};
    if (flags & ULOOP_READ)
        ev.events |= EPOLLIN | EPOLLRDHUP;
    if (flags & ULOOP_WRITE)
        ev.events |= EPOLLOUT;
    if (flags & ULOOP_EDGE_TRIGGER)
        ev.events |= EPOLLET;
    ev.data.ptr = sock;

    int op = sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int ret = epoll_ctl(epoll_fd, op, sock->fd, &ev);
    // Still marked registered from before a uloop_done(): add it afresh.
    if (ret < 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        ret = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, sock->fd, &ev);
    if (ret < 0)
        return -1;

    sock->registered = true;
    sock->flags = (uint8_t)flags;
    sock->eof = false;
    sock->error = false;
    return 0;
}

int uloop_fd_delete(struct uloop_fd *sock) {
    for (int i = fetched_next; i < fetched_count; i++) {
        if (fetched[i].data.ptr == sock)
            fetched[i].data.ptr = NULL;
    }
    struct active_fd *a = find_active(sock);
    if (a) {
        a->events = 0;
        a->again = false;
    }
    if (!sock->registered)
        return 0;

    sock->registered = false;
    sock->flags = 0;
    // A descriptor closed before its deletion has already left the epoll set.
    if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, sock->fd, NULL) < 0 && errno != EBADF && errno != ENOENT)
        return -1;
    return 0;
}

// Turns epoll's bits into the descriptor's state and the callback's mask. On
// error or hang-up the descriptor leaves the loop first unless it asked to
// stay (ULOOP_ERROR_CB).
static unsigned int take_events(struct uloop_fd *fd, uint32_t ev, bool *errored) {
    unsigned int events = 0;
    *errored = false;
    if (ev & (EPOLLERR | EPOLLHUP)) {
        fd->error = true;
        *errored = true;
        if (!(fd->flags & ULOOP_ERROR_CB))
            uloop_fd_delete(fd);
    }
    if (ev & EPOLLRDHUP)
        fd->eof = true;
    if (ev & EPOLLIN)
        events |= ULOOP_READ;
    if (ev & EPOLLOUT)
        events |= ULOOP_WRITE;
    return events;
}

static void dispatch(struct uloop_fd *fd, uint32_t ev) {
    bool edge = fd->flags & ULOOP_EDGE_TRIGGER;
    bool errored;
    unsigned int events = take_events(fd, ev, &errored);

    struct active_fd *a = find_active(fd);
    if (a) {
        // A level-triggered descriptor reports again by itself; an edge
        // would be lost, and so would an error that removed the descriptor.
        a->events |= events;
        a->again = a->again || edge || errored;
        return;
    }
    if (active_depth == ULOOP_MAX_NESTING) {
        fd->cb(fd, events);
        return;
    }
    int slot = active_depth++;
    active[slot].fd = fd;
    active[slot].events = 0;
    active[slot].again = false;
    for (;;) {
        fd->cb(fd, events);
        if (!active[slot].again)
            break;
        events = active[slot].events;
        active[slot].events = 0;
        active[slot].again = false;
    }
    active_depth--;
}

// Delivers the next fetched event, if any; true when a callback ran.
static bool dispatch_next(void) {
    while (fetched_next < fetched_count) {
        struct epoll_event *e = &fetched[fetched_next++];
        struct uloop_fd *fd = (struct uloop_fd *)e->data.ptr;
        if (!fd)
            continue;
        dispatch(fd, e->events);
        return true;
    }
    return false;
}

static int wait_timeout(int limit) {
    int64_t next = uloop__next_deadline_ms();
    if (next < 0)
        return limit;
    if (next > INT_MAX)
        next = INT_MAX;
    if (limit >= 0 && limit < next)
        return limit;
    return (int)next;
}

// Waits for descriptor events, in a plain epoll_wait as OpenWrt's loop does.
// uloop's own handlers write to the wake pipe, so a signal of theirs that
// comes after the last look at the flags still ends the wait at once; a
// program's own handler that only sets uloop_cancelled is slept through in
// that moment, as on the device, unless it wakes the loop itself.
static int wait_events(int limit) {
    if (*(volatile bool *)&uloop_cancelled || uloop__sigchld_pending())
        return 0;
    int n = epoll_wait(epoll_fd, fetched, ULOOP_MAX_EVENTS, wait_timeout(limit));
    if (n < 0) {
        fetched_count = fetched_next = 0;
        return errno == EINTR ? 0 : -1;
    }
    fetched_count = n;
    fetched_next = 0;
    return 0;
}

int uloop_run_timeout(int timeout) {
    if (epoll_fd < 0 && uloop_init() < 0)
        return 0;
    if (run_depth == 0) {
        // A stop signal that came while no loop was running (during start-up,
        // or after the last run returned) ends this run before it starts;
        // anything else that set the flag before is forgotten.
        int early = uloop__last_signal();
        if (early) {
            uloop__clear_signal();
            uloop_cancelled = true;
            return early;
        }
        uloop_cancelled = false;
    }
    run_depth++;
    bool waited = false;
    // The cancel flag is looked at before anything else runs, so a cancel
    // from a callback (or from a signal handler meanwhile) ends the loop
    // right after that callback.
    while (!*(volatile bool *)&uloop_cancelled) {
        // A run with a time limit is one pass, as in OpenWrt's libubox: what
        // comes due while it waits runs in the next one.
        if (!(timeout >= 0 && waited)) {
            uloop__run_timeouts();
            if (uloop__sigchld_pending())
                uloop__reap_children();
            if (*(volatile bool *)&uloop_cancelled)
                break;
        }
        if (dispatch_next())
            continue;
        if (timeout >= 0 && waited)
            break;
        if (wait_events(timeout) < 0) {
            // The epoll descriptor itself failed: spinning would help nobody.
            uloop_cancelled = true;
            break;
        }
        waited = true;
    }
    int sig = uloop__last_signal();
    if (--run_depth == 0)
        uloop__clear_signal();
    return sig;
}

bool uloop_cancelling(void) {
    return run_depth > 0 && uloop_cancelled;
}
