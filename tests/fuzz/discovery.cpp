// Fuzz target: one datagram as it arrives on UDP port 32200. The bytes go
// through check_message; an acceptable announcement then goes through the
// record reader (with the lenient Base64 decoder) and the client's profile,
// as the daemon in client mode takes it. The same bytes, read as a text, also
// drive the coder and the announcement builder, whose output the check must
// accept and decode back.
#include "fuzz_check.h"

#include "b64.h"
#include "crc32.h"
#include "message.h"
#include "owned.h"
#include "profile.h"
#include "record.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Bit by bit, independent of the table that crc32_calc uses.
uint32_t reference_crc(const unsigned char *p, size_t n) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return ~r;
}

uint32_t be32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What a receiver must decide about the datagram, worked out on its own.
bool acceptable(const unsigned char *d, size_t size) {
    static const unsigned char magic[4] = {0xFE, 0xDC, 0xBA, 0xFF};
    if (size < discovery_header_size || memcmp(d, magic, 4) != 0)
        return false;
    const uint32_t length = be32(d + 6);
    if (length == 0)
        return true;
    return length <= size - discovery_header_size &&
           reference_crc(d + discovery_header_size, length) == be32(d + 10);
}

void check_datagram(const unsigned char *d, size_t size) {
    discovery_message m{};
    const int rc = check_message(d, size, &m);
    FUZZ_CHECK((rc == 0) == acceptable(d, size));
    if (rc != 0)
        return;
    const size_t after = size - discovery_header_size;
    FUZZ_CHECK(m.type == d[5]);
    FUZZ_CHECK(m.payload == reinterpret_cast<const char *>(d + discovery_header_size));
    FUZZ_CHECK(m.payload_length <= after);
    FUZZ_CHECK(memchr(m.payload, 0, m.payload_length) == nullptr);
    FUZZ_CHECK(m.payload_length == after || m.payload[m.payload_length] == '\0');
    const uint32_t length = be32(d + 6);
    if (length != 0)
        FUZZ_CHECK(crc32_calc(d + discovery_header_size, length) == be32(d + 10));
    if (m.type != discovery_type_announcement)
        return;

    announcement_record r;
    if (read_record(m.payload, m.payload_length, &r) != 0)
        return;
    FUZZ_CHECK(r.mac && r.ip && r.proto);
    FUZZ_CHECK(strlen(r.mac) <= record_text_max && strlen(r.ip) <= record_text_max &&
               strlen(r.proto) <= record_text_max);
    // A fresh client takes the first controller and raises the event once;
    // the same announcement again changes nothing.
    g_request_status = 0;
    FUZZ_CHECK(profile_take(r.mac, r.ip, r.proto, r.port));
    FUZZ_CHECK(g_request_status == 1);
    FUZZ_CHECK(strcmp(g_ac_profile.mac, r.mac) == 0 && strcmp(g_ac_profile.ip, r.ip) == 0 &&
               strcmp(g_ac_profile.proto, r.proto) == 0 && g_ac_profile.port == r.port);
    FUZZ_CHECK(!profile_take(r.mac, r.ip, r.proto, r.port));
}

// The sender's side: any text encodes to 4 * ceil(n / 3) characters that
// decode back to it, and its announcement passes the receiver's check.
void check_coder(const std::string &text) {
    const size_t n = text.size();
    malloc_ptr<char> encoded(b64_encode(text.c_str()));
    FUZZ_CHECK(encoded);
    const size_t m = strlen(encoded.get());
    FUZZ_CHECK(m == 4 * ((n + 2) / 3));
    malloc_ptr<char> decoded(b64_decode(encoded.get(), m));
    FUZZ_CHECK(decoded);
    FUZZ_CHECK(memcmp(decoded.get(), text.data(), n) == 0 && decoded.get()[n] == '\0');

    size_t size = 0;
    malloc_ptr<unsigned char> datagram(build_announcement(text.c_str(), &size));
    FUZZ_CHECK(datagram);
    FUZZ_CHECK(size == discovery_header_size + m);
    discovery_message msg{};
    FUZZ_CHECK(check_message(datagram.get(), size, &msg) == 0);
    FUZZ_CHECK(msg.type == discovery_type_announcement);
    FUZZ_CHECK(msg.payload_length == m && memcmp(msg.payload, encoded.get(), m) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // libFuzzer hands over an exact-size copy: a read past the datagram hits
    // the sanitizer's red zone.
    check_datagram(data, size);
    const char *text = reinterpret_cast<const char *>(data);
    check_coder(std::string(text, strnlen(text, size)));
    return 0;
}
