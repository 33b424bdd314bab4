#include "decimal.h"

#include <cstdlib>

namespace {

int32_t saturate(long long v) {
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return int32_t(v);
}

} // namespace

int32_t parse_decimal(const char *text) {
    // strtoll (64 bits on every target) saturates at its own ends, which lie
    // outside int32 anyway.
    return saturate(strtoll(text, nullptr, 10));
}

int32_t add_saturated(int32_t a, int32_t b) {
    return saturate((long long)a + b);
}
