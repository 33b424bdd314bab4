#include "log.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

namespace {

struct threshold_case {
    uint32_t given;
    int32_t stored;
};

TEST(Log, ThresholdIsClamped) {
    const threshold_case cases[] = {
        {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {9, 4}, {uint32_t(-1), 4}, {0x80000000u, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        log_open("test", 0, c.given);
        EXPECT_EQ(log_threshold(), c.stored);
        log_set_level(c.given);
        EXPECT_EQ(log_threshold(), c.stored);
    }
}

TEST(Log, MessagesPassUpToTheThreshold) {
    for (uint32_t threshold = 0; threshold <= 4; ++threshold) {
        for (int32_t level = 0; level <= 4; ++level) {
            SCOPED_TRACE(testing::Message() << "threshold " << threshold << " level " << level);
            stderr_capture capture;
            log_open("test", 0, threshold);
            log_message(level, "m%d", level);
            EXPECT_EQ(capture.text(),
                      level <= int32_t(threshold) ? "m" + std::to_string(level) : "");
        }
    }
}

TEST(Log, StandardErrorGetsTheTextAsFormattedWithoutALineEnd) {
    stderr_capture capture;
    log_open("tavac-1.0", 0, 3);
    log_message(2, "connect to mqtt server ok");
    log_message(0, "recv %d signal", 15);
    log_message(3, "two\nlines\n");
    EXPECT_EQ(capture.text(), "connect to mqtt server okrecv 15 signaltwo\nlines\n");
}

TEST(Log, SetLevelHidesLessSevereMessagesFromThenOn) {
    stderr_capture capture;
    log_open("test", 0, 4);
    log_message(4, "a");
    log_set_level(2);
    log_message(3, "b");
    log_message(4, "c");
    log_message(2, "d");
    log_close(); // no visible effect on standard error
    log_message(2, "e");
    EXPECT_EQ(capture.text(), "ade");
}

} // namespace
