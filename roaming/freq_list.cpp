#include "freq_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

void freq_list_add(freq_slots &slots, int32_t value) {
    if (value == 0)
        return;
    for (int32_t &slot : slots) {
        if (slot == value)
            return;
        if (slot == 0) {
            slot = value;
            return;
        }
    }
}

void freq_list_sort(freq_slots &slots) {
    std::sort(slots, slots + kFreqSlots, [](int32_t a, int32_t b) {
        if (a == 0 || b == 0)
            return b == 0 && a != 0;
        return a < b;
    });
}

void freq_list_clear(freq_slots &slots) {
    std::fill(slots, slots + kFreqSlots, 0);
}

void freq_list_text(const freq_slots &slots, char *out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (int32_t value : slots) {
        if (value == 0)
            continue;
        char entry[16];
        int n = snprintf(entry, sizeof entry, used == 0 ? "%d" : ",%d", int(value));
        if (n < 0 || used + size_t(n) >= size)
            break;
        memcpy(out + used, entry, size_t(n) + 1);
        used += size_t(n);
    }
}

void freq_text_fit(const char *text, char *out, size_t size) {
    size_t len = strlen(text);
    if (len >= size) {
        // Keep everything before the last comma that lies inside the room;
        // a text without one there keeps nothing.
        len = 0;
        for (size_t i = 0; i < size; ++i) {
            if (text[i] == ',')
                len = i;
        }
    }
    memcpy(out, text, len);
    out[len] = '\0';
}
