#include "refusals.h"

#include <cstring>

void refusals::prefix_of(const char *topic, char (&out)[PREFIX_MAX]) {
    const char *slash = strchr(topic, '/');
    size_t n = slash ? size_t(slash - topic) + 1 : strlen(topic);
    if (n > PREFIX_MAX - 1)
        n = PREFIX_MAX - 1;
    memcpy(out, topic, n);
    out[n] = '\0';
}

refusals::verdict refusals::note(int reason, const char *topic) {
    char prefix[PREFIX_MAX];
    prefix_of(topic ? topic : "", prefix);
    for (int i = 0; i < count_; ++i)
        if (kept_[i].reason == reason && strcmp(kept_[i].prefix, prefix) == 0)
            return verdict::quiet;
    if (count_ == KEPT) {
        if (full_told_)
            return verdict::quiet;
        full_told_ = true;
        return verdict::log_last;
    }
    kept_[count_].reason = reason;
    memcpy(kept_[count_].prefix, prefix, sizeof prefix);
    ++count_;
    return verdict::log;
}
