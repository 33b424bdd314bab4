#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace {

struct log_state {
    uint8_t use_syslog = 1;
    int32_t threshold = 3;
};

log_state state;

constexpr int priorities[5] = {LOG_CRIT, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

int32_t clamp_level(uint32_t threshold) {
    return threshold >= 4 ? 4 : int32_t(threshold);
}

} // namespace

void log_open(const char *identity, uint8_t use_syslog, uint32_t threshold) {
    state.use_syslog = use_syslog;
    state.threshold = clamp_level(threshold);
    if (use_syslog)
        openlog(identity, 0, LOG_DAEMON);
}

void log_vmessage(int32_t level, const char *format, va_list ap) {
    if (state.threshold < level)
        return;
    // Callers pass levels 0 to 4 only; keep an out-of-range one inside the table.
    int priority = priorities[level < 0 ? 0 : level > 4 ? 4 : level];
    if (state.use_syslog) {
        char line[LOG_LINE_SIZE];
        if (log_syslog_line(line, format, ap))
            syslog(priority, "%s", line);
    } else
        vfprintf(stderr, format, ap);
}

bool log_syslog_line(char (&line)[LOG_LINE_SIZE], const char *format, va_list ap) {
    int length = std::vsnprintf(line, sizeof line - 1, format, ap);
    if (length < 0)
        return false;
    size_t end = size_t(length) < sizeof line - 2 ? size_t(length) : sizeof line - 2;
    if (end == 0 || line[end - 1] != '\n') {
        line[end] = '\n';
        line[end + 1] = '\0';
    }
    return true;
}

void log_message(int32_t level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    log_vmessage(level, format, ap);
    va_end(ap);
}

void log_set_level(uint32_t threshold) {
    state.threshold = clamp_level(threshold);
}

void log_close() {
    closelog();
}

int32_t log_threshold() {
    return state.threshold;
}
