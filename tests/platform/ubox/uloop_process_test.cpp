// Child processes: every ended child is reaped, watched or not, and each
// watch gets its own child's raw status.
#include "loop_fixture.h"

#include <sys/wait.h>

#include <cerrno>
#include <vector>

namespace {

class UloopProcess : public LoopTest {};

struct Watch {
    uloop_process p{};
    int status = -1;
    int calls = 0;
};

int remaining_watches;

void on_exit(uloop_process *p, int status) {
    Watch *w = container_of(p, Watch, p);
    w->status = status;
    w->calls++;
    EXPECT_FALSE(p->pending);
    if (--remaining_watches == 0)
        uloop_end();
}

// A child that waits until the gate's write end closes, then exits with code.
pid_t gated_child(int gate[2], int code) {
    pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
        _exit(code);
    }
    return pid;
}

bool gone(pid_t pid) {
    return kill(pid, 0) == -1 && errno == ESRCH;
}

pid_t unwatched;

TEST_F(UloopProcess, ManyChildrenEndingAtOnceAreAllReapedWithTheirOwnStatus) {
    const int kChildren = 50;
    ASSERT_EQ(0, uloop_init());
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<Watch> watches(kChildren);
    remaining_watches = kChildren;
    for (int i = 0; i < kChildren; i++) {
        pid_t pid = gated_child(gate, i + 1);
        ASSERT_GT(pid, 0);
        watches[i].p.pid = pid;
        watches[i].p.cb = on_exit;
        ASSERT_EQ(0, uloop_process_add(&watches[i].p));
    }
    unwatched = gated_child(gate, 99);
    ASSERT_GT(unwatched, 0);
    close(gate[0]);
    close(gate[1]); // all of them end now

    uloop_run();
    // The unwatched child may end after the last watched one: give the loop
    // the chance to reap it, looking every few ms.
    uloop_timeout poll{};
    poll.cb = [](uloop_timeout *t) {
        if (gone(unwatched))
            uloop_end();
        else
            uloop_timeout_set(t, 5);
    };
    uloop_timeout_set(&poll, 0);
    uloop_run();

    for (int i = 0; i < kChildren; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1, watches[i].calls);
        ASSERT_TRUE(WIFEXITED(watches[i].status));
        EXPECT_EQ(i + 1, WEXITSTATUS(watches[i].status));
        EXPECT_EQ((i + 1) << 8, watches[i].status) << "the raw wait status";
    }
    int status;
    EXPECT_EQ(-1, waitpid(unwatched, &status, WNOHANG)) << "already reaped by the loop";
    EXPECT_EQ(ECHILD, errno);
}

Watch *kept_watch;

TEST_F(UloopProcess, DeletedWatchIsNotCalledButTheChildIsReaped) {
    ASSERT_EQ(0, uloop_init());
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    Watch dropped, kept;
    kept_watch = &kept;
    dropped.p.pid = gated_child(gate, 3);
    kept.p.pid = gated_child(gate, 4);
    dropped.p.cb = [](uloop_process *, int) { ADD_FAILURE() << "deleted watch called"; };
    kept.p.cb = [](uloop_process *p, int status) {
        Watch *w = container_of(p, Watch, p);
        w->status = status;
        w->calls++;
    };
    ASSERT_EQ(0, uloop_process_add(&dropped.p));
    ASSERT_EQ(0, uloop_process_add(&kept.p));
    EXPECT_EQ(0, uloop_process_delete(&dropped.p));
    EXPECT_EQ(-1, uloop_process_delete(&dropped.p));
    close(gate[0]);
    close(gate[1]);

    unwatched = dropped.p.pid;
    uloop_timeout poll{};
    poll.cb = [](uloop_timeout *t) {
        if (kept_watch->calls == 1 && gone(unwatched))
            uloop_end();
        else
            uloop_timeout_set(t, 5);
    };
    uloop_timeout_set(&poll, 0);
    uloop_run();
    EXPECT_EQ(1, kept.calls);
    EXPECT_EQ(4, WEXITSTATUS(kept.status));
}

TEST_F(UloopProcess, SignalledChildGivesItsRawStatus) {
    ASSERT_EQ(0, uloop_init());
    Watch w;
    w.p.pid = fork();
    if (w.p.pid == 0) {
        pause();
        _exit(0);
    }
    w.p.cb = on_exit;
    remaining_watches = 1;
    ASSERT_EQ(0, uloop_process_add(&w.p));
    kill(w.p.pid, SIGKILL);
    uloop_run();
    ASSERT_TRUE(WIFSIGNALED(w.status));
    EXPECT_EQ(SIGKILL, WTERMSIG(w.status));
}

TEST_F(UloopProcess, NoSigchldHandlingLeavesTheDispositionAlone) {
    uloop_handle_sigchld = false;
    ASSERT_EQ(0, uloop_init());
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    EXPECT_EQ(SIG_DFL, sa.sa_handler);
    uloop_done();
    uloop_handle_sigchld = true;
}

} // namespace
