#include "resend_filter.h"

#include <cstring>

uint64_t resend_filter::hash_of(const char *topic, const void *payload, size_t length) {
    // FNV-1a over the topic, a zero byte and the payload.
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const unsigned char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ULL;
        }
    };
    mix(reinterpret_cast<const unsigned char *>(topic ? topic : ""), topic ? strlen(topic) + 1 : 1);
    if (payload)
        mix(static_cast<const unsigned char *>(payload), length);
    return h;
}

void resend_filter::connection_accepted(bool session_present) {
    previous_any_ = false;
    for (int i = 0; i < KEPT; ++i) {
        previous_[i] = session_present ? current_[i] : seen{};
        previous_any_ = previous_any_ || previous_[i].used;
        current_[i] = seen{};
    }
    next_ = 0;
}

bool resend_filter::is_resend(int packet_id, const char *topic, const void *payload,
                              size_t length) {
    uint64_t h = hash_of(topic, payload, length);
    if (previous_any_) {
        for (seen &s : previous_) {
            if (s.used && s.packet_id == packet_id && s.hash == h) {
                s.used = false;
                return true;
            }
        }
        // The broker sends the resends before anything new: once a new
        // message comes, nothing of the last connection follows.
        for (seen &s : previous_)
            s = seen{};
        previous_any_ = false;
    }
    current_[next_] = seen{packet_id, h, true};
    next_ = (next_ + 1) % KEPT;
    return false;
}
