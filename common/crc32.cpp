#include "crc32.h"

namespace {

// The standard 256-entry table of the reflected polynomial, made by the
// compiler.
struct crc_table {
    uint32_t entry[256] = {};
    constexpr crc_table() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
            entry[i] = r;
        }
    }
};
constexpr crc_table table;
static_assert(table.entry[1] == 0x77073096u, "standard table");
static_assert(table.entry[255] == 0x2D02EF8Du, "standard table");

} // namespace

uint32_t crc32_calc(const void *start, size_t count) {
    const unsigned char *p = static_cast<const unsigned char *>(start);
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i)
        r = table.entry[(r ^ p[i]) & 0xFF] ^ (r >> 8);
    return r ^ 0xFFFFFFFFu;
}
