// Leveled logging to the system logger or to standard error.
//
// Levels 0 (most severe) to 4 (debug) map to LOG_CRIT, LOG_WARNING,
// LOG_NOTICE, LOG_INFO and LOG_DEBUG. A message passes when its level is at
// most the threshold. Nothing is added to the text on standard error: no
// prefix, no time stamp, no line end; the system log gets the text of
// log_syslog_line. Not safe to call from a signal handler.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The size of a system log line with its terminating NUL: at most 1023
// bytes, as much as OpenWrt's logd keeps of a line and musl's syslog sends
// of a message with its header.
constexpr size_t LOG_LINE_SIZE = 1024;

// Sets destination and threshold; opens the system log (facility daemon, no
// options) only when use_syslog is non-zero. Thresholds of 4 and above, and
// negative ones (taken as unsigned), become 4.
void log_open(const char *identity, uint8_t use_syslog, uint32_t threshold);

void log_message(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_vmessage(int32_t level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// The text given to syslog() for a message: formatted, cut to 1022 bytes,
// and ended with a line end unless it ends with one. musl's syslog adds
// that line end itself, glibc's does not: ending it here sends the same
// datagram from both (logd shows the line without it). False when the
// format fails.
bool log_syslog_line(char (&line)[LOG_LINE_SIZE], const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Changes the threshold only, clamped as in log_open.
void log_set_level(uint32_t threshold);

// Calls closelog() whatever the destination.
void log_close();

// The threshold in force, 0 to 4 once set (3 before log_open).
int32_t log_threshold();
