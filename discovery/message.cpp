#include "message.h"

#include "b64.h"
#include "crc32.h"
#include "owned.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr unsigned char magic[4] = {0xFE, 0xDC, 0xBA, 0xFF};
constexpr size_t offset_version = 4;
constexpr size_t offset_type = 5;
constexpr size_t offset_length = 6;
constexpr size_t offset_crc = 10;

// The fields at 6 and 10 are unaligned: copy, never cast.
void put_be32(unsigned char *at, uint32_t value) {
    const uint32_t be = htonl(value);
    memcpy(at, &be, sizeof be);
}

uint32_t get_be32(const unsigned char *at) {
    uint32_t be;
    memcpy(&be, at, sizeof be);
    return ntohl(be);
}

void put_header(unsigned char *at, uint8_t type, uint32_t length, uint32_t crc) {
    memcpy(at, magic, sizeof magic);
    at[offset_version] = 1;
    at[offset_type] = type;
    put_be32(at + offset_length, length);
    put_be32(at + offset_crc, crc);
}

} // namespace

discovery_request build_request() {
    discovery_request r{};
    put_header(r.data(), discovery_type_request, 0, 0);
    return r;
}

unsigned char *build_announcement(const char *json, size_t *size) {
    malloc_ptr<char> text(b64_encode(json));
    if (!text)
        return nullptr;
    const size_t length = strlen(text.get());
    const uint32_t length32 = uint32_t(length);
    if (length32 != length || length > SIZE_MAX - discovery_header_size)
        return nullptr;
    unsigned char *d = static_cast<unsigned char *>(malloc(discovery_header_size + length));
    if (!d)
        return nullptr;
    memcpy(d + discovery_header_size, text.get(), length);
    put_header(d, discovery_type_announcement, length32,
               crc32_calc(d + discovery_header_size, length));
    *size = discovery_header_size + length;
    return d;
}

namespace {

int discard(discovery_message *out, discovery_drop why) {
    out->drop = why;
    return -1;
}

} // namespace

int check_message(const unsigned char *data, size_t size, discovery_message *out) {
    if (size < discovery_header_size)
        return discard(out, drop_too_short);
    if (memcmp(data, magic, sizeof magic) != 0)
        return discard(out, drop_bad_magic);
    const size_t after_header = size - discovery_header_size;
    const uint32_t length = get_be32(data + offset_length);
    if (length != 0) {
        // Compared against what follows the header, so no sum can wrap.
        if (length > after_header)
            return discard(out, drop_bad_length);
        if (crc32_calc(data + discovery_header_size, length) != get_be32(data + offset_crc))
            return discard(out, drop_bad_crc);
    }
    const char *payload = reinterpret_cast<const char *>(data + discovery_header_size);
    out->type = data[offset_type];
    out->payload = payload;
    out->payload_length = strnlen(payload, after_header);
    return 0;
}
