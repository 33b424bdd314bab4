// Setting up and tearing down the loop, and its signal handling: SIGINT and
// SIGTERM stop the loop, SIGCHLD asks for reaping, SIGPIPE is ignored. Each
// disposition is taken over only where it is SIG_DFL.
#define _GNU_SOURCE // pipe2
#include "libubox/uloop.h"
#include "uloop_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

static volatile sig_atomic_t sigchld_seen;
static volatile sig_atomic_t stop_signal;

static int wake_pipe[2] = {-1, -1};
static struct uloop_fd waker;

struct taken_signal {
    int sig;
    bool taken;
    struct sigaction old;
};
static struct taken_signal taken[] = {
    {.sig = SIGINT}, {.sig = SIGTERM}, {.sig = SIGCHLD}, {.sig = SIGPIPE}};

bool uloop__sigchld_pending(void) {
    return sigchld_seen != 0;
}

void uloop__clear_sigchld(void) {
    sigchld_seen = 0;
}

int uloop__last_signal(void) {
    return stop_signal;
}

void uloop__clear_signal(void) {
    stop_signal = 0;
}

static void on_signal(int sig) {
    int saved = errno;
    if (sig == SIGCHLD) {
        sigchld_seen = 1;
    } else {
        stop_signal = sig;
        uloop_cancelled = true;
    }
    if (wake_pipe[1] >= 0)
        (void)!write(wake_pipe[1], "", 1);
    errno = saved;
}

static void drain_waker(struct uloop_fd *fd, unsigned int events) {
    (void)events;
    char buf[64];
    while (read(fd->fd, buf, sizeof(buf)) > 0) {
    }
}

static bool is_default(const struct sigaction *sa) {
    return !(sa->sa_flags & SA_SIGINFO) && sa->sa_handler == SIG_DFL;
}

static void take_signals(void) {
    for (size_t i = 0; i < sizeof(taken) / sizeof(taken[0]); i++) {
        struct taken_signal *t = &taken[i];
        if (t->taken || (t->sig == SIGCHLD && !uloop_handle_sigchld))
            continue;
        if (sigaction(t->sig, NULL, &t->old) < 0 || !is_default(&t->old))
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = t->sig == SIGPIPE ? SIG_IGN : on_signal;
        // Restarted: a blocking call in a callback is not cut short by a
        // child's end; epoll_pwait is interrupted regardless.
        sa.sa_flags = SA_RESTART;
        t->taken = sigaction(t->sig, &sa, NULL) == 0;
    }
}

static void give_back_signals(void) {
    for (size_t i = 0; i < sizeof(taken) / sizeof(taken[0]); i++) {
        struct taken_signal *t = &taken[i];
        if (!t->taken)
            continue;
        t->taken = false;
        struct sigaction cur;
        void (*ours)(int) = t->sig == SIGPIPE ? SIG_IGN : on_signal;
        // Someone else's handler installed after ours stays.
        if (sigaction(t->sig, NULL, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) &&
            cur.sa_handler == ours)
            sigaction(t->sig, &t->old, NULL);
    }
}

int uloop_init(void) {
    if (uloop__epoll_fd() >= 0)
        return 0;
    int efd = epoll_create1(EPOLL_CLOEXEC);
    if (efd < 0)
        return -1;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        close(efd);
        wake_pipe[0] = wake_pipe[1] = -1;
        return -1;
    }
    uloop__set_epoll_fd(efd);
    memset(&waker, 0, sizeof(waker));
    waker.fd = wake_pipe[0];
    waker.cb = drain_waker;
    if (uloop_fd_add(&waker, ULOOP_READ) < 0) {
        uloop_done();
        return -1;
    }
    take_signals();
    return 0;
}

void uloop_done(void) {
    give_back_signals();
    uloop__cancel_timeouts();
    uloop__cancel_processes();
    uloop__forget_events();
    int efd = uloop__epoll_fd();
    if (efd < 0)
        return;
    uloop_fd_delete(&waker);
    close(efd);
    uloop__set_epoll_fd(-1);
    for (int i = 0; i < 2; i++) {
        close(wake_pipe[i]);
        wake_pipe[i] = -1;
    }
    sigchld_seen = 0;
}
