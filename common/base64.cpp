#include "base64.h"

#include <cstdlib>

int32_t bufc = 0;

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(alphabet) == 65, "64 characters and the terminator");
constexpr uint32_t block_size = 65536;

char *start_buffer() {
    char *buf = static_cast<char *>(malloc(block_size));
    if (buf)
        bufc = 1;
    return buf;
}

// Grows buf one block at a time until it holds at least needed bytes. On a
// failed reallocation the old buffer is released and null returned.
char *make_room(char *buf, uint32_t needed) {
    uint64_t capacity = uint64_t(bufc) * block_size;
    if (capacity >= needed)
        return buf;
    int32_t blocks = bufc;
    while (capacity < needed) {
        ++blocks;
        capacity += block_size;
    }
    char *grown = static_cast<char *>(realloc(buf, capacity));
    if (!grown) {
        free(buf);
        return nullptr;
    }
    bufc = blocks;
    return grown;
}

// Writes one character at pos, making room first.
bool put(char *&buf, uint32_t &pos, char c) {
    buf = make_room(buf, pos + 1);
    if (!buf)
        return false;
    buf[pos++] = c;
    return true;
}

} // namespace

char *base64_encode(const unsigned char *data, int32_t length) {
    char *buf = start_buffer();
    if (!buf)
        return nullptr;
    uint32_t pos = 0;
    unsigned char group[3];
    int filled = 0;
    for (int32_t i = 0; i < length; ++i) {
        group[filled++] = data[i];
        if (filled < 3)
            continue;
        buf = make_room(buf, pos + 4);
        if (!buf)
            return nullptr;
        buf[pos++] = alphabet[group[0] >> 2];
        buf[pos++] = alphabet[((group[0] & 0x03) << 4) | (group[1] >> 4)];
        buf[pos++] = alphabet[((group[1] & 0x0f) << 2) | (group[2] >> 6)];
        buf[pos++] = alphabet[group[2] & 0x3f];
        filled = 0;
    }
    if (filled > 0) {
        for (int k = filled; k < 3; ++k)
            group[k] = 0;
        const char quad[4] = {
            alphabet[group[0] >> 2], alphabet[((group[0] & 0x03) << 4) | (group[1] >> 4)],
            alphabet[((group[1] & 0x0f) << 2) | (group[2] >> 6)], alphabet[group[2] & 0x3f]};
        for (int k = 0; k < filled + 1; ++k)
            if (!put(buf, pos, quad[k]))
                return nullptr;
        for (int k = filled + 1; k < 4; ++k)
            if (!put(buf, pos, '='))
                return nullptr;
    }
    if (!put(buf, pos, '\0'))
        return nullptr;
    return buf;
}
