#include "b64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(alphabet) == 65, "64 characters and the terminator");

// Values of character codes 0 to 122 ('z'); everything else in that range
// is 0, "=" included.
struct decode_table {
    uint8_t value[123] = {};
    constexpr decode_table() {
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = uint8_t(i);
    }
};
constexpr decode_table table;

// A code above 122 has no entry; it decodes as 0.
uint32_t value_of(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < sizeof(table.value) ? table.value[u] : 0;
}

// 2 when "==" occurs anywhere in the m characters, else 1 when "=" does,
// else 0: how many bytes the decoded length loses.
size_t padding_count(const char *text, size_t m) {
    size_t less = 0;
    for (size_t i = 0; i < m; ++i) {
        if (text[i] != '=')
            continue;
        if (i + 1 < m && text[i + 1] == '=')
            return 2;
        less = 1;
    }
    return less;
}

} // namespace

char *b64_encode(const char *text) {
    const size_t n = strlen(text);
    const size_t groups = n / 3 + (n % 3 != 0);
    if (groups > (SIZE_MAX - 1) / 4)
        return nullptr;
    char *out = static_cast<char *>(malloc(groups * 4 + 1));
    if (!out)
        return nullptr;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    char *o = out;
    for (size_t i = 0; i < n; i += 3) {
        const size_t left = n - i;
        const uint32_t b0 = in[i];
        const uint32_t b1 = left > 1 ? in[i + 1] : 0;
        const uint32_t b2 = left > 2 ? in[i + 2] : 0;
        *o++ = alphabet[b0 >> 2];
        *o++ = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        *o++ = left > 1 ? alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
        *o++ = left > 2 ? alphabet[b2 & 0x3f] : '=';
    }
    *o = '\0';
    return out;
}

char *b64_decode(const char *text, size_t length) {
    const size_t m = strnlen(text, length);
    size_t n = 3 * (m / 4);
    const size_t less = padding_count(text, m);
    n = n > less ? n - less : 0;
    char *out = static_cast<char *>(malloc(3 * (m / 4) + 1));
    if (!out)
        return nullptr;
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    for (size_t i = 0; i + 4 <= m; i += 4) {
        const uint32_t p = value_of(text[i]);
        const uint32_t q = value_of(text[i + 1]);
        const uint32_t r = value_of(text[i + 2]);
        const uint32_t s = value_of(text[i + 3]);
        *o++ = uint8_t((p << 2) | (q >> 4));
        *o++ = uint8_t(((q << 4) | (r >> 2)) & 0xff);
        *o++ = uint8_t(((r << 6) | s) & 0xff);
    }
    out[n] = '\0';
    return out;
}
