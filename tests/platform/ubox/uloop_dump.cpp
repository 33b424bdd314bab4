// Runs one uloop behaviour the programs rely on (the scenario named by the
// argument) and prints what happened, in order, one event a line: no
// timing figures, only orders, flags and return values. Built against the
// host libubox and against OpenWrt's, for the test that compares them.
//
//   uloop_dump SCENARIO
extern "C" {
#include <libubox/uloop.h>
}

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void say(const char *fmt, int a = 0, int b = 0) {
    std::printf(fmt, a, b);
    std::printf("\n");
    std::fflush(stdout);
}

struct named_timeout {
    uloop_timeout t;
    int name;
    int again; // times to re-arm itself
    bool ends; // calls uloop_end, once it re-arms no more
};

void named_cb(uloop_timeout *t) {
    auto *n = reinterpret_cast<named_timeout *>(t);
    say("timeout %d (pending %d)", n->name, t->pending);
    if (n->again > 0) {
        n->again--;
        say("  re-armed: %d", uloop_timeout_set(t, 5));
    } else if (n->ends)
        uloop_end();
}

named_timeout timer(int name, bool ends = false) {
    named_timeout n{};
    n.t.cb = named_cb;
    n.name = name;
    n.ends = ends;
    return n;
}

// uloop_done, while the scenario's loop objects still exist.
int finish() {
    uloop_done();
    say("done");
    return 0;
}

void run(const char *what) {
    int ret = uloop_run();
    say(what, ret, uloop_cancelled);
}

int g_signal;

void kill_self(uloop_timeout *t) {
    say("sending the signal");
    (void)t;
    kill(getpid(), g_signal);
}

int order() {
    named_timeout a = timer(30), b = timer(10), c = timer(20), z1 = timer(0), z2 = timer(1, true);
    uloop_timeout_set(&a.t, 30);
    uloop_timeout_set(&b.t, 10);
    uloop_timeout_set(&c.t, 20);
    uloop_timeout_set(&z1.t, 0);
    uloop_timeout_set(&z2.t, 40);
    run("run: %d cancelled %d");
    return finish();
}

int same_time() {
    named_timeout a = timer(1), b = timer(2), c = timer(3, true);
    uloop_timeout_set(&a.t, 10);
    uloop_timeout_set(&b.t, 10);
    uloop_timeout_set(&c.t, 10);
    run("run: %d cancelled %d");
    return finish();
}

int rearm() {
    named_timeout a = timer(1, true), b = timer(2), c = timer(3, true);
    say("set: %d", uloop_timeout_set(&a.t, 10));
    uloop_timeout_set(&b.t, 20);
    say("set again: %d", uloop_timeout_set(&a.t, 30));
    say("add while pending: %d", uloop_timeout_add(&a.t));
    uloop_timeout_set(&c.t, 10000); // never: a ends the run
    a.again = 2;
    run("run: %d cancelled %d");
    say("pending after: %d %d", a.t.pending, b.t.pending);
    say("  and %d", c.t.pending);
    return finish();
}

int cancel() {
    named_timeout a = timer(1), b = timer(2, true);
    uloop_timeout_set(&a.t, 10);
    say("remaining64 > 0: %d", uloop_timeout_remaining64(&a.t) > 0);
    int cancelled = uloop_timeout_cancel(&a.t);
    say("cancel pending: %d, pending %d", cancelled, a.t.pending);
    say("cancel again: %d", uloop_timeout_cancel(&a.t));
    say("remaining64 of none: %d", int(uloop_timeout_remaining64(&a.t)));
    uloop_timeout_set(&b.t, 20);
    run("run: %d cancelled %d");
    return finish();
}

struct pipe_fd {
    uloop_fd fd;
    int reads;
};

void read_cb(uloop_fd *u, unsigned int events) {
    auto *p = reinterpret_cast<pipe_fd *>(u);
    char buf[16];
    ssize_t n = read(u->fd, buf, sizeof buf);
    say("read events %d got %d", int(events), int(n));
    say("  eof %d error %d", u->eof, u->error);
    if (n <= 0 || u->eof || u->error || ++p->reads > 3) {
        say("delete: %d", uloop_fd_delete(u));
        uloop_end();
    }
}

int fd_read() {
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    pipe_fd p{};
    p.fd.fd = fds[0];
    p.fd.cb = read_cb;
    say("add: %d", uloop_fd_add(&p.fd, ULOOP_READ));
    say("registered %d", p.fd.registered);
    if (write(fds[1], "xy", 2) != 2)
        return 1;
    close(fds[1]);
    run("run: %d cancelled %d");
    say("registered %d", p.fd.registered);
    say("delete again: %d", uloop_fd_delete(&p.fd));
    close(fds[0]);
    return finish();
}

void write_cb(uloop_fd *u, unsigned int events) {
    say("write events %d", int(events));
    uloop_fd_delete(u);
    uloop_end();
}

int fd_write() {
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    uloop_fd w{};
    w.fd = fds[1];
    w.cb = write_cb;
    say("add: %d", uloop_fd_add(&w, ULOOP_WRITE));
    run("run: %d cancelled %d");
    close(fds[0]);
    close(fds[1]);
    return finish();
}

void exited(uloop_process *p, int status) {
    say("process exited %d, pending %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1, p->pending);
    uloop_end();
}

int process() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(3);
    uloop_process p{};
    p.pid = pid;
    p.cb = exited;
    int added = uloop_process_add(&p);
    say("add: %d pending %d", added, p.pending);
    say("add again: %d", uloop_process_add(&p));
    run("run: %d cancelled %d");
    say("delete after: %d", uloop_process_delete(&p));
    return finish();
}

int end_and_again() {
    named_timeout a = timer(1, true), b = timer(2, true);
    uloop_timeout_set(&a.t, 5);
    uloop_timeout_set(&b.t, 200);
    run("run: %d cancelled %d");
    say("later still pending: %d", b.t.pending);
    run("run again: %d cancelled %d");
    return finish();
}

int cancelled_before_run() {
    named_timeout z = timer(0), a = timer(1, true);
    uloop_timeout_set(&z.t, 0);
    uloop_timeout_set(&a.t, 10);
    uloop_cancelled = true;
    run("run: %d cancelled %d");
    return finish();
}

int signal_in_run(int sig) {
    g_signal = sig;
    uloop_timeout k{};
    k.cb = kill_self;
    named_timeout later = timer(2, true);
    uloop_timeout_set(&k, 5);
    uloop_timeout_set(&later.t, 200);
    run("run: %d cancelled %d");
    say("later still pending: %d", later.t.pending);
    return finish();
}

volatile sig_atomic_t g_own;

void own_handler(int) {
    g_own = 1;
    uloop_cancelled = true;
}

// As the programs set SIGTERM up: their own handler, before uloop_init.
int own_sigterm() {
    uloop_done();
    struct sigaction sa {};
    sa.sa_handler = own_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    uloop_init();
    g_signal = SIGTERM;
    uloop_timeout k{};
    k.cb = kill_self;
    uloop_timeout_set(&k, 5);
    named_timeout later = timer(2, true);
    uloop_timeout_set(&later.t, 200);
    run("run: %d cancelled %d");
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    say("own handler ran %d, still installed %d", g_own, now.sa_handler == own_handler);
    return finish();
}

struct counted_fd {
    uloop_fd fd;
    int calls;
    bool drain;
    bool chain; // each call but the third has the peer write once more
};

uloop_timeout g_write;

void counted_cb(uloop_fd *u, unsigned int events) {
    auto *c = reinterpret_cast<counted_fd *>(u);
    say("events %d (call %d)", int(events), ++c->calls);
    if (c->chain && c->calls < 3)
        uloop_timeout_set(&g_write, 5); // the peer writes after this call only
    if (c->chain && c->calls == 3) {
        uloop_fd_delete(u);
        uloop_end();
    }
    if (c->drain) {
        char buf[16];
        while (read(u->fd, buf, sizeof buf) > 0) {
        }
    }
    if (c->calls >= 6) {
        uloop_fd_delete(u);
        uloop_end();
    }
}

int g_peer;

void peer_writes(uloop_timeout *) {
    say("peer writes");
    if (write(g_peer, "x", 1) != 1)
        say("write failed");
}

// Edge triggered, read and write, as the agent watches its broker socket:
// one call per change, however long the readiness lasts.
int edge() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 1;
    g_peer = sv[1];
    counted_fd c{};
    c.fd.fd = sv[0];
    c.fd.cb = counted_cb;
    c.chain = true;
    g_write = uloop_timeout{};
    g_write.cb = peer_writes;
    uloop_fd_add(&c.fd, ULOOP_READ | ULOOP_WRITE | ULOOP_EDGE_TRIGGER);
    run("run: %d cancelled %d");
    uloop_fd_delete(&c.fd);
    close(sv[0]);
    close(sv[1]);
    return finish();
}

// Level triggered: unread data calls again on every pass.
int level() {
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    counted_fd c{};
    c.fd.fd = fds[0];
    c.fd.cb = counted_cb;
    uloop_fd_add(&c.fd, ULOOP_READ);
    if (write(fds[1], "x", 1) != 1)
        return 1;
    run("run: %d cancelled %d");
    close(fds[0]);
    close(fds[1]);
    return finish();
}

// uloop_fd_add makes a descriptor non-blocking unless ULOOP_BLOCKING.
int blocking() {
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    uloop_fd a{}, b{};
    a.fd = fds[0];
    b.fd = fds[1];
    a.cb = b.cb = write_cb;
    uloop_fd_add(&a, ULOOP_READ);
    uloop_fd_add(&b, ULOOP_WRITE | ULOOP_BLOCKING);
    say("non-blocking: plain %d, ULOOP_BLOCKING %d", (fcntl(fds[0], F_GETFL) & O_NONBLOCK) != 0,
        (fcntl(fds[1], F_GETFL) & O_NONBLOCK) != 0);
    uloop_fd_delete(&a);
    uloop_fd_delete(&b);
    close(fds[0]);
    close(fds[1]);
    return finish();
}

int run_timeout() {
    say("run_timeout with nothing: %d", uloop_run_timeout(20));
    named_timeout a = timer(1);
    uloop_timeout_set(&a.t, 5);
    say("run_timeout: %d", uloop_run_timeout(50));
    say("run_timeout again: %d", uloop_run_timeout(0));
    return finish();
}

} // namespace

int main(int argc, char **argv) {
    struct scenario {
        const char *name;
        int (*run)();
    } const scenarios[] = {
        {"order", order},
        {"same_time", same_time},
        {"rearm", rearm},
        {"cancel", cancel},
        {"fd_read", fd_read},
        {"fd_write", fd_write},
        {"process", process},
        {"end_and_again", end_and_again},
        {"cancelled_before_run", cancelled_before_run},
        {"sigterm", [] { return signal_in_run(SIGTERM); }},
        {"sigint", [] { return signal_in_run(SIGINT); }},
        {"own_sigterm", own_sigterm},
        {"run_timeout", run_timeout},
        {"edge", edge},
        {"level", level},
        {"blocking", blocking},
    };
    if (argc != 2) {
        for (const scenario &s : scenarios)
            std::printf("%s\n", s.name);
        return 0;
    }
    for (const scenario &s : scenarios) {
        if (std::strcmp(argv[1], s.name) == 0) {
            say("init: %d", uloop_init());
            return s.run();
        }
    }
    std::fprintf(stderr, "uloop_dump: no scenario %s\n", argv[1]);
    return 2;
}
