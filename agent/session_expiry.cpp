#include "session_expiry.h"

#include "log.h"

#include <cerrno>
#include <cstdlib>

uint32_t session_expiry_from(const char *value) {
    if (!value)
        return DEFAULT_SESSION_EXPIRY_S;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(value, &end, 10);
    bool digits_only = end != value && *end == '\0' && value[0] >= '0' && value[0] <= '9';
    if (!digits_only || errno == ERANGE || n > SESSION_EXPIRY_LIMIT_S) {
        log_message(1, "TAVAC_SESSION_EXPIRY %s refused", value);
        return DEFAULT_SESSION_EXPIRY_S;
    }
    return static_cast<uint32_t>(n);
}

uint32_t session_expiry_from_environment() {
    return session_expiry_from(getenv("TAVAC_SESSION_EXPIRY"));
}
