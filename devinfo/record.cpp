#include "record.h"

#include "crc32.h"

#include <cstring>

namespace {

const char info_tag[6] = {'T', 'A', 'V', 'I', 'N', 'F'};

} // namespace

void build_info_header(uint32_t n, uint8_t *out) {
    info_header h;
    memcpy(h.tag, info_tag, sizeof h.tag);
    h.version = info_version;
    h.reserved = info_reserved;
    for (size_t i = 0; i < sizeof h.length; i++) {
        h.length[i] = uint8_t(n >> (8 * i));
    }
    memcpy(out, &h, sizeof h);
}

void build_record(const char *text, uint32_t n, uint8_t *out) {
    build_info_header(n, out);
    memcpy(out + info_header_size, text, n);
}

header_check parse_info_header(const uint8_t *header, size_t capacity, uint32_t *n) {
    info_header h;
    memcpy(&h, header, sizeof h);
    if (memcmp(h.tag, info_tag, sizeof h.tag) != 0) {
        return header_check::foreign;
    }
    uint32_t length = 0;
    for (size_t i = 0; i < sizeof h.length; i++) {
        length |= uint32_t(h.length[i]) << (8 * i);
    }
    if (!record_fits(length, capacity)) {
        return header_check::too_long;
    }
    *n = length;
    return header_check::record;
}

bool record_fits(size_t n, size_t capacity) {
    // Compared as remaining room, so that no sum can wrap around.
    size_t limit = capacity < i2c_message_max ? capacity : i2c_message_max;
    return limit >= info_header_size && n <= limit - info_header_size;
}

size_t chunk_length(size_t address, size_t remaining, size_t page_size) {
    size_t room = page_size - address % page_size;
    return remaining < room ? remaining : room;
}

size_t backup_address(size_t capacity, size_t page_size) {
    size_t half = capacity / 2;
    return half - half % page_size;
}

size_t backup_room(size_t capacity, size_t page_size) {
    size_t at = backup_address(capacity, page_size);
    size_t after = capacity - at;
    if (at < info_header_size || after < info_header_size + check_value_size) {
        return 0;
    }
    size_t room = after - check_value_size;
    size_t limit = i2c_message_max - check_value_size;
    return room < limit ? room : limit;
}

bool fits_two_copies(size_t n, size_t capacity, size_t page_size) {
    size_t room = backup_room(capacity, page_size);
    size_t below = backup_address(capacity, page_size);
    return room != 0 && n <= room - info_header_size && n <= below - info_header_size;
}

namespace {

uint32_t check_value(const uint8_t *copy, uint32_t n) {
    return crc32_calc(copy, info_header_size + n);
}

} // namespace

void seal_copy(uint8_t *copy, uint32_t n) {
    uint32_t crc = check_value(copy, n);
    for (size_t i = 0; i < check_value_size; i++) {
        copy[info_header_size + n + i] = uint8_t(crc >> (8 * i));
    }
}

bool copy_is_sealed(const uint8_t *copy, uint32_t n) {
    uint32_t stored = 0;
    for (size_t i = 0; i < check_value_size; i++) {
        stored |= uint32_t(copy[info_header_size + n + i]) << (8 * i);
    }
    return stored == check_value(copy, n);
}
