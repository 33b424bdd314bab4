#include "term_signal.h"

#include "ubox.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The C library adds the kernel's SA_RESTORER to every handler it installs.
constexpr int library_restorer_flag = 0x04000000;

TEST(SessionSignals, TermIsRecordedAndCancelsTheLoopPipeIsIgnored) {
    struct sigaction saved_term, saved_pipe;
    sigaction(SIGTERM, nullptr, &saved_term);
    sigaction(SIGPIPE, nullptr, &saved_pipe);

    install_signals();
    struct sigaction term = {};
    sigaction(SIGTERM, nullptr, &term);
    EXPECT_EQ(term.sa_handler, on_term_signal);
    // No SA_RESTART: the signal must end the loop's wait.
    EXPECT_EQ(term.sa_flags & ~library_restorer_flag, 0);
    for (int s = 1; s < SIGRTMIN; ++s)
        EXPECT_EQ(sigismember(&term.sa_mask, s), 0) << s;
    struct sigaction pipe = {};
    sigaction(SIGPIPE, nullptr, &pipe);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);

    EXPECT_EQ(term_signal_received(), 0);
    uloop_cancelled = false;
    raise(SIGTERM);
    EXPECT_EQ(term_signal_received(), SIGTERM);
    EXPECT_TRUE(uloop_cancelled);
    uloop_cancelled = false;

    sigaction(SIGTERM, &saved_term, nullptr);
    sigaction(SIGPIPE, &saved_pipe, nullptr);
}

} // namespace
