#include "daemonize.h"

#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The C library adds the kernel's SA_RESTORER to every handler it installs.
constexpr int library_restorer_flag = 0x04000000;

// A scripted run: the results of the two forks and of ignoring SIGHUP, and
// the calls made.
struct script {
    pid_t forks[2];
    int fork_errno;
    int hangup_result;
    std::vector<std::string> calls;
    int fork_count;
};
script played;

pid_t fake_fork() {
    pid_t pid = played.forks[played.fork_count++];
    played.calls.push_back("fork");
    if (pid < 0)
        errno = played.fork_errno;
    return pid;
}
pid_t fake_setsid() {
    played.calls.push_back("setsid");
    return 1;
}
int fake_ignore_hangup() {
    played.calls.push_back("ignore SIGHUP");
    if (played.hangup_result < 0)
        errno = EINVAL;
    return played.hangup_result;
}
void fake_exit(int status) {
    played.calls.push_back("exit " + std::to_string(status));
}
const daemon_ops fake_ops = {fake_fork, fake_setsid, fake_ignore_hangup, fake_exit};

struct daemon_case {
    const char *name;
    pid_t first_fork;
    pid_t second_fork;
    int hangup_result;
    std::vector<std::string> calls;
    std::string err;
};

TEST(SessionDaemonize, EveryProcessOfTheDoubleForkDoesItsPart) {
    const std::string fork_error = std::string("fork error:\n: ") + strerror(EAGAIN) + "\n";
    const std::string sigaction_error = std::string("sigaction error:: ") + strerror(EINVAL) + "\n";
    const daemon_case cases[] = {
        {"starting process", 4242, 0, 0, {"fork", "exit 0"}, ""},
        {"first child", 0, 4343, 0, {"fork", "setsid", "ignore SIGHUP", "fork", "exit 0"}, ""},
        {"daemon", 0, 0, 0, {"fork", "setsid", "ignore SIGHUP", "fork"}, ""},
        {"first fork fails: foreground", -1, 0, 0, {"fork"}, fork_error},
        {"second fork fails: first child goes on",
         0,
         -1,
         0,
         {"fork", "setsid", "ignore SIGHUP", "fork"},
         fork_error},
        {"SIGHUP not ignored: goes on",
         0,
         0,
         -1,
         {"fork", "setsid", "ignore SIGHUP", "fork"},
         sigaction_error},
    };
    mode_t saved = umask(022);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        played = script{{c.first_fork, c.second_fork}, EAGAIN, c.hangup_result, {}, 0};
        umask(022);
        stderr_capture err;
        daemonize(fake_ops);
        EXPECT_EQ(played.calls, c.calls);
        EXPECT_EQ(err.text(), c.err);
        EXPECT_EQ(umask(022), mode_t(0));
    }
    umask(saved);
}

TEST(SessionDaemonize, HangUpIsIgnoredWithNoFlagsAndAnEmptyMask) {
    struct sigaction saved;
    sigaction(SIGHUP, nullptr, &saved);
    ASSERT_EQ(system_daemon_ops.ignore_hangup(), 0);
    struct sigaction now = {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_EQ(now.sa_flags & ~library_restorer_flag, 0);
    for (int s = 1; s < SIGRTMIN; ++s)
        EXPECT_EQ(sigismember(&now.sa_mask, s), 0) << s;
    sigaction(SIGHUP, &saved, nullptr);
}

} // namespace
