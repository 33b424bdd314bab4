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

std::string syslog_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string syslog_line(const char *format, ...) {
    char line[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    bool formatted = log_syslog_line(line, format, ap);
    va_end(ap);
    return formatted ? std::string(line) : "(format failed)";
}

TEST(Log, SyslogLineIsEndedOnceAndCutAtItsBound) {
    const std::string x1021(1021, 'x'), x1022(1022, 'x');
    struct line_case {
        std::string text, sent;
    };
    const line_case cases[] = {
        {"", "\n"},
        {"stop tavac", "stop tavac\n"},
        {"Failed to connect to ubus\n", "Failed to connect to ubus\n"},
        {"two\nlines", "two\nlines\n"},
        {x1021 + "\n", x1021 + "\n"}, // 1022 bytes: as it is
        {x1022, x1022 + "\n"},        // the longest line: 1023 bytes
        {x1022 + "\n", x1022 + "\n"}, // its own line end is the one cut off
        {x1022 + "yz", x1022 + "\n"},
        {std::string(5000, 'x'), x1022 + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(syslog_line("%s", c.text.c_str()), c.sent);
    }
    EXPECT_EQ(syslog_line("recv %d signal", 15), "recv 15 signal\n");
}

} // namespace
