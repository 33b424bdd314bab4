// A fresh event loop per test, torn down afterwards, with a watchdog: a loop
// that never ends kills the test process (SIGALRM) instead of hanging it.
#pragma once

#include <libubox/uloop.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

// Sanitized builds run slower: stretch the watchdog, never a pass condition.
inline unsigned slack() {
    const char *s = std::getenv("TAV_SANITIZE");
    return s && (std::strcmp(s, "1") == 0 || std::strcmp(s, "ON") == 0) ? 3 : 1;
}

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGALRM, SIG_DFL);
        alarm(20 * slack());
        // ctest may have been started from a shell that ignores SIGINT.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
    }

    void TearDown() override {
        uloop_done();
        for (int fd : fds_)
            close(fd);
        alarm(0);
    }

    // A pipe whose ends are closed at the end of the test; p[0] read, p[1] write.
    void make_pipe(int p[2]) {
        ASSERT_EQ(0, pipe(p));
        keep(p[0]);
        keep(p[1]);
    }

    void keep(int fd) { fds_.push_back(fd); }

    // Closes fd now and forgets it.
    void close_now(int fd) {
        for (auto it = fds_.begin(); it != fds_.end(); ++it) {
            if (*it == fd) {
                fds_.erase(it);
                break;
            }
        }
        close(fd);
    }

  private:
    std::vector<int> fds_;
};

inline bool is_nonblocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}
