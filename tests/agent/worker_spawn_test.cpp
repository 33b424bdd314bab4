// Starting a worker process: its standard streams are the pipe, nothing else
// of the agent's stays open there, signals are as the agent had them before, and a program
// that cannot run leaves its message in the pipe and the status 127.
#include "emulator.h"
#include "worker_spawn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct result {
    std::string output;
    int status;
};

// Both ends close on exec, as the agent makes them.
result run(const char *path, std::vector<const char *> args) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    pid_t pid = spawn_worker_process(path, argv.data(), ends[0], ends[1]);
    EXPECT_GT(pid, 0);
    close(ends[1]);
    result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(ends[0], buf, sizeof buf)) > 0)
        r.output.append(buf, size_t(n));
    close(ends[0]);
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    return r;
}

TEST(WorkerSpawn, StandardStreamsAreThePipe) {
    result r = run("/bin/sh", {"sh", "-c", "echo out; echo err >&2; echo more; read x; echo $?"});
    EXPECT_EQ(r.output, "out\nerr\nmore\n1\n"); // nothing to read on standard input
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

// An agent started without a standard stream gets its pipe there: the write
// end is then one of the three and must survive the exec all the same.
TEST(WorkerSpawn, AWriteEndAmongTheStandardStreamsStaysOpen) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup3(ends[1], STDERR_FILENO, O_CLOEXEC), STDERR_FILENO);
    close(ends[1]);
    const char *argv[] = {"sh", "-c", "echo out; echo err >&2", nullptr};
    pid_t pid =
        spawn_worker_process("/bin/sh", const_cast<char *const *>(argv), ends[0], STDERR_FILENO);
    dup2(saved, STDERR_FILENO);
    close(saved);
    ASSERT_GT(pid, 0);
    std::string output;
    char buf[256];
    ssize_t n;
    while ((n = read(ends[0], buf, sizeof buf)) > 0)
        output.append(buf, size_t(n));
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(output, "out\nerr\n");
}

TEST(WorkerSpawn, ArgumentsArePassedAsGiven) {
    result r = run("/bin/sh", {"tavapi", "-c", "tr '\\0' '|' < /proc/$$/cmdline", "mqtt",
                               "{ \"topic\": \"a\\/b\" }"});
    EXPECT_EQ(r.output, "tavapi|-c|tr '\\0' '|' < /proc/$$/cmdline|mqtt|{ \"topic\": \"a\\/b\" }|");
}

TEST(WorkerSpawn, ReadEndIsClosedInTheNewProcess) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string script =
        "[ -e /proc/self/fd/" + std::to_string(ends[0]) + " ] && echo open || echo closed";
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = spawn_worker_process("/bin/sh", const_cast<char *const *>(argv), ends[0], ends[1]);
    ASSERT_GT(pid, 0);
    close(ends[1]);
    char buf[64] = {};
    ssize_t n = read(ends[0], buf, sizeof buf - 1);
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "closed\n");
}

TEST(WorkerSpawn, OnlyTheStandardStreamsAreInherited) {
    // Descriptors the agent's libraries leave open across exec, low and high.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(dup2(pair[0], 200), 200);
    // The shell lists its own descriptors from a child, which it waits for.
    result r = run("/bin/sh", {"sh", "-c", "ls /proc/$$/fd; :"});
    EXPECT_EQ(r.output, "0\n1\n2\n");
    close(pair[0]);
    close(pair[1]);
    close(200);
}

TEST(WorkerSpawn, ExecFailureIsKnownAtReturn) {
    TAV_SKIP_UNDER_EMULATOR("qemu-user runs vfork as a plain fork, so what the child writes "
                            "into the memory it should share never reaches the parent");
    const struct {
        const char *path;
        bool failed;
    } cases[] = {{"/bin/true", false}, {"/nonexistent/tavapi", true}, {"/etc/passwd", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const char *argv[] = {"tavapi", nullptr};
        bool failed = !c.failed;
        pid_t pid = spawn_worker_process(c.path, const_cast<char *const *>(argv), ends[0], ends[1],
                                         &failed);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(failed, c.failed);
        close(ends[0]);
        close(ends[1]);
        waitpid(pid, nullptr, 0);
    }
}

TEST(WorkerSpawn, MissingProgramWritesIntoThePipeAndEnds127) {
    result r = run("/nonexistent/tavapi", {"tavapi", "mqtt", "{}"});
    EXPECT_EQ(r.output, "failed execl /nonexistent/tavapi");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 127);
}

void on_usr1(int) {}

TEST(WorkerSpawn, SignalMaskAndHandlersAreTheAgentsAgain) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sigset_t blocked, before, after;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, &before);
    sigprocmask(SIG_BLOCK, nullptr, &before);

    // The program sees the mask of before, not everything blocked; a caught
    // signal is back at its default (exec does that in any case).
    result r = run("/bin/grep", {"grep", "SigBlk", "/proc/self/status"});
    sigprocmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(r.output, "SigBlk:\t0000000000000800\n"); // SIGUSR2 only
    for (int sig = 1; sig < 32; ++sig) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig));
    }
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    signal(SIGUSR1, SIG_DFL);
}

} // namespace
