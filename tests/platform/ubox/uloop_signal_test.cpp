// Signals: which dispositions the loop takes over and gives back, what
// uloop_run returns, and a cancel from a program's own handler.
#include "loop_fixture.h"

#include <sys/wait.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

class UloopSignal : public LoopTest {};

void (*handler_of(int sig))(int) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

int raised;

TEST_F(UloopSignal, DefaultHandlingStopsTheLoopWithTheSignalNumber) {
    const int signals[] = {SIGTERM, SIGINT};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        ASSERT_EQ(0, uloop_init());
        EXPECT_NE(SIG_DFL, handler_of(sig));
        EXPECT_EQ(SIG_IGN, handler_of(SIGPIPE));
        raised = sig;
        uloop_timeout t{};
        t.cb = [](uloop_timeout *) { raise(raised); };
        uloop_timeout_set(&t, 0);
        EXPECT_EQ(sig, uloop_run());
        EXPECT_TRUE(uloop_cancelled);
        EXPECT_FALSE(uloop_cancelling()) << "outside uloop_run";

        uloop_done();
        EXPECT_EQ(SIG_DFL, handler_of(sig)) << "given back";
        EXPECT_EQ(SIG_DFL, handler_of(SIGPIPE));
        EXPECT_EQ(SIG_DFL, handler_of(SIGCHLD));
    }
}

TEST_F(UloopSignal, EndGivesZeroAndRunResetsTheCancelFlag) {
    ASSERT_EQ(0, uloop_init());
    uloop_cancelled = true; // left over from an earlier run
    static bool ran, cancelling_inside;
    ran = cancelling_inside = false;
    uloop_timeout t{};
    t.cb = [](uloop_timeout *) {
        ran = true;
        uloop_end();
        cancelling_inside = uloop_cancelling();
    };
    uloop_timeout_set(&t, 0);
    EXPECT_EQ(0, uloop_run());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(cancelling_inside);
}

void own_handler(int) {}

TEST_F(UloopSignal, DispositionsOtherThanDefaultStay) {
    struct Case {
        const char *name;
        int sig;
        void (*disposition)(int);
    };
    const Case cases[] = {
        {"inherited SIGINT ignore", SIGINT, SIG_IGN},
        {"inherited SIGTERM ignore", SIGTERM, SIG_IGN},
        {"own SIGTERM handler", SIGTERM, own_handler},
        {"own SIGCHLD handler", SIGCHLD, own_handler},
        {"own SIGPIPE handler", SIGPIPE, own_handler},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        signal(c.sig, c.disposition);
        ASSERT_EQ(0, uloop_init());
        EXPECT_EQ(c.disposition, handler_of(c.sig));
        uloop_done();
        EXPECT_EQ(c.disposition, handler_of(c.sig));
        signal(c.sig, SIG_DFL);
    }
}

TEST_F(UloopSignal, IgnoredSigintDoesNotStopTheLoop) {
    signal(SIGINT, SIG_IGN);
    ASSERT_EQ(0, uloop_init());
    uloop_timeout t{}, stop{};
    t.cb = [](uloop_timeout *) { raise(SIGINT); };
    stop.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&t, 0);
    uloop_timeout_set(&stop, 20);
    EXPECT_EQ(0, uloop_run());
    EXPECT_FALSE(stop.pending) << "ran until uloop_end";
}

// A program's own SIGTERM handler that only sets the cancel flag.
void cancel_handler(int) {
    uloop_cancelled = true;
}

struct Cancel {
    uloop_fd a{}, b{};
    uloop_timeout t{};
    std::vector<std::string> log;
};
Cancel *cancel;

TEST_F(UloopSignal, OwnHandlerCancelEndsTheLoopAfterTheRunningCallback) {
    signal(SIGTERM, cancel_handler);
    ASSERT_EQ(0, uloop_init());
    int p1[2], p2[2];
    make_pipe(p1);
    make_pipe(p2);
    Cancel c;
    cancel = &c;
    c.a.fd = p1[0];
    c.b.fd = p2[0];
    auto cb = [](uloop_fd *u, unsigned int) {
        cancel->log.push_back("fd");
        uloop_timeout_set(&cancel->t, 0);
        kill(getpid(), SIGTERM); // handled before kill() returns
        cancel->log.push_back(u == &cancel->a ? "a done" : "b done");
    };
    c.a.cb = cb;
    c.b.cb = cb;
    c.t.cb = [](uloop_timeout *) { cancel->log.push_back("timer"); };
    ASSERT_EQ(0, uloop_fd_add(&c.a, ULOOP_READ));
    ASSERT_EQ(0, uloop_fd_add(&c.b, ULOOP_READ));
    ASSERT_EQ(1, write(p1[1], "x", 1));
    ASSERT_EQ(1, write(p2[1], "x", 1));

    EXPECT_EQ(0, uloop_run()) << "not stopped by uloop's own handler";
    ASSERT_EQ(2u, c.log.size()) << "nothing ran after the cancelling callback";
    EXPECT_EQ("fd", c.log[0]);
    EXPECT_NE(std::string::npos, c.log[1].find("done"));
    EXPECT_EQ(cancel_handler, handler_of(SIGTERM));
    uloop_done(); // c.t is still armed and lives on this stack
}

// The loop is asleep with nothing to wait for but a descriptor that never
// becomes ready; a program's own handler that only sets the flag must still
// end it: the signal interrupts the wait. The signal comes from a child
// started inside the loop once the loop sleeps. (One that comes between the
// loop's last look at the flag and its wait is slept through, as with
// OpenWrt's loop; the programs' handlers wake the loop for that, tested
// with them.)
int sleep_round;

// The state letter of /proc/PID/stat ('S': asleep), or 0. Only system
// calls: it runs in a forked child.
char process_state(pid_t pid) {
    char path[32], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = 0;
    const char *end = strrchr(text, ')');
    return end && end[1] == ' ' ? end[2] : 0;
}

TEST_F(UloopSignal, OwnHandlerCancelWakesASleepingLoop) {
    signal(SIGTERM, cancel_handler);
    ASSERT_EQ(0, uloop_init());
    int p[2];
    make_pipe(p);
    uloop_fd idle{};
    idle.fd = p[0];
    idle.cb = [](uloop_fd *, unsigned int) { ADD_FAILURE() << "nothing was written"; };
    ASSERT_EQ(0, uloop_fd_add(&idle, ULOOP_READ));
    uloop_timeout start{};
    start.cb = [](uloop_timeout *) {
        const pid_t parent = getpid();
        if (fork() == 0) {
            while (process_state(parent) != 'S')
                usleep(100);
            kill(parent, SIGTERM);
            _exit(0);
        }
    };
    for (sleep_round = 0; sleep_round < 20; sleep_round++) {
        SCOPED_TRACE(sleep_round);
        uloop_timeout_set(&start, 0);
        EXPECT_EQ(0, uloop_run()); // the watchdog fails a hang
        EXPECT_TRUE(uloop_cancelled);
    }
}

// A stop signal that arrives while the loop is not running (during start-up,
// say) is not forgotten by the next uloop_run.
TEST_F(UloopSignal, StopSignalBeforeRunIsKept) {
    ASSERT_EQ(0, uloop_init());
    raise(SIGTERM);
    uloop_timeout never{};
    never.cb = [](uloop_timeout *) { ADD_FAILURE() << "the loop ran"; };
    uloop_timeout_set(&never, 0);
    EXPECT_EQ(SIGTERM, uloop_run());
    // Reported once: the next run starts afresh.
    uloop_timeout_cancel(&never);
    uloop_timeout stop{};
    stop.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&stop, 0);
    EXPECT_EQ(0, uloop_run());
}

} // namespace
