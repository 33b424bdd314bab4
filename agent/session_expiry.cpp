#include "session_expiry.h"

#include "number_setting.h"

#include <cstdlib>

uint32_t session_expiry_from(const char *value) {
    return static_cast<uint32_t>(number_setting("TAVAC_SESSION_EXPIRY", value, 0,
                                                SESSION_EXPIRY_LIMIT_S, DEFAULT_SESSION_EXPIRY_S));
}

uint32_t session_expiry_from_environment() {
    return session_expiry_from(getenv("TAVAC_SESSION_EXPIRY"));
}
