#include "number_setting.h"

#include "log.h"

#include <cerrno>
#include <cstdlib>

long number_setting(const char *name, const char *value, long lo, long hi, long fallback) {
    if (!value)
        return fallback;
    char *end = nullptr;
    errno = 0;
    long n = strtol(value, &end, 10);
    bool digits_only = end != value && *end == '\0' && value[0] >= '0' && value[0] <= '9';
    if (!digits_only || errno == ERANGE || n < lo || n > hi) {
        log_message(1, "%s %s refused", name, value);
        return fallback;
    }
    return n;
}
