// Leveled logging to the system logger or to standard error.
//
// Levels 0 (most severe) to 4 (debug) map to LOG_CRIT, LOG_WARNING,
// LOG_NOTICE, LOG_INFO and LOG_DEBUG. A message passes when its level is at
// most the threshold. Nothing is added to the text: no prefix, no time stamp,
// no line end. Not safe to call from a signal handler.
#pragma once

#include <cstdarg>
#include <cstdint>

// Sets destination and threshold; opens the system log (facility daemon, no
// options) only when use_syslog is non-zero. Thresholds of 4 and above, and
// negative ones (taken as unsigned), become 4.
void log_open(const char *identity, uint8_t use_syslog, uint32_t threshold);

void log_message(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_vmessage(int32_t level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Changes the threshold only, clamped as in log_open.
void log_set_level(uint32_t threshold);

// Calls closelog() whatever the destination.
void log_close();

// The threshold in force, 0 to 4 once set (3 before log_open).
int32_t log_threshold();
