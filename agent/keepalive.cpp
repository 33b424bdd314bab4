#include "keepalive.h"

keepalive_step keepalive_next(int64_t now_ms, int64_t last_write_ms, int64_t ping_sent_ms,
                              bool data_since_ping, int keepalive_ms) {
    if (ping_sent_ms >= 0) {
        if (data_since_ping)
            return keepalive_step::answered;
        return now_ms - ping_sent_ms >= keepalive_ms ? keepalive_step::dead : keepalive_step::none;
    }
    return now_ms - last_write_ms >= keepalive_ms / 2 ? keepalive_step::ping : keepalive_step::none;
}
