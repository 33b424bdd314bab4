// Fuzz target: what tavinfo -g reads from the EEPROM. The header decides
// whether there is a record and how long its text is; only a length that
// fits the device and one I2C message is ever read; the text, ended after
// its last byte, is parsed as JSON and the member looked up.
//
// Input: the key that -g was given, up to the first zero byte, then the
// EEPROM's contents from address 0. Memory beyond the input reads as 0xFF,
// as a blank EEPROM does.
#include "fuzz_check.h"

#include "member.h"
#include "record.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t capacity = TAV_EEPROM_CAPACITY;

uint32_t little_endian(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The header read under a capacity: record, foreign or too long, and the
// length handed out only for a record that can be read whole.
void check_header(const uint8_t *header, size_t cap) {
    uint32_t n = 0xA5A5A5A5u;
    const header_check result = parse_info_header(header, cap, &n);
    if (memcmp(header, "TAVINF", 6) != 0) {
        FUZZ_CHECK(result == header_check::foreign && n == 0xA5A5A5A5u);
        return;
    }
    const uint32_t stored = little_endian(header + 8);
    const size_t limit = cap < i2c_message_max ? cap : i2c_message_max;
    const bool fits = limit >= info_header_size && stored <= limit - info_header_size;
    FUZZ_CHECK(result == (fits ? header_check::record : header_check::too_long));
    FUZZ_CHECK(record_fits(stored, cap) == fits);
    if (fits)
        FUZZ_CHECK(n == stored && info_header_size + n <= limit);
    else
        FUZZ_CHECK(n == 0xA5A5A5A5u);
}

bool keys_match(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

// The member lookup against a walk of the parsed object: the first member
// whose key matches counts, and only a string gives a text.
void check_member(const cJSON *root, const char *key) {
    const char *value = get_string_member(root, key);
    if (!cJSON_IsObject(root)) {
        FUZZ_CHECK(value == nullptr);
        return;
    }
    const cJSON *first = nullptr;
    for (const cJSON *item = root->child; item && !first; item = item->next) {
        if (item->string && keys_match(item->string, key))
            first = item;
    }
    if (first && cJSON_IsString(first))
        FUZZ_CHECK(value == first->valuestring);
    else
        FUZZ_CHECK(value == nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const size_t key_length = strnlen(text, size);
    const std::string key(text, key_length);
    const uint8_t *image = data + key_length + (key_length < size ? 1 : 0);
    const size_t image_size = size - size_t(image - data);

    auto byte_at = [&](size_t address) -> uint8_t {
        return address < image_size ? image[address] : 0xFF;
    };
    uint8_t header[info_header_size];
    for (size_t i = 0; i < sizeof header; ++i)
        header[i] = byte_at(i);

    check_header(header, capacity);
    // Devices from the smallest that holds a header to more than one message
    // can hold, and a capacity near the top of size_t.
    for (size_t cap : {size_t(0), size_t(12), size_t(13), size_t(65535), size_t(65536), SIZE_MAX})
        check_header(header, cap);

    // The header the writer makes for a length reads back as that length.
    const uint32_t stored = little_endian(header + 8);
    uint8_t built[info_header_size];
    build_info_header(stored, built);
    uint32_t n = 0;
    FUZZ_CHECK(parse_info_header(built, SIZE_MAX, &n) ==
               (record_fits(stored, SIZE_MAX) ? header_check::record : header_check::too_long));

    n = 0;
    if (parse_info_header(header, capacity, &n) != header_check::record || n == 0)
        return 0;
    // The read buffer: the whole record and one zero byte after its text.
    std::vector<uint8_t> record(info_header_size + n + 1);
    for (size_t i = 0; i < info_header_size + n; ++i)
        record[i] = byte_at(i);
    record[info_header_size + n] = 0;
    cJSON *root = cJSON_Parse(reinterpret_cast<const char *>(record.data() + info_header_size));
    if (!root)
        return 0;
    check_member(root, key.c_str());
    cJSON_Delete(root);
    return 0;
}
