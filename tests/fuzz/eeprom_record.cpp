// Fuzz target: what tavinfo -g reads from the EEPROM. The header decides
// whether there is a record and how long its text is; only a length that
// fits the device and one I2C message is ever read, and only when the record
// at address 0 is not valid the second copy; the text, ended after its last
// byte, is parsed as JSON and the member looked up.
//
// Input: the key that -g was given, up to the first zero byte, then the
// EEPROM's contents from address 0. Memory beyond the input reads as 0xFF,
// as a blank EEPROM does.
#include "fuzz_check.h"

#include "member.h"
#include "record.h"
#include "record_store.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t capacity = TAV_EEPROM_CAPACITY;
constexpr size_t page_size = TAV_EEPROM_PAGE_SIZE;

// The part as the input gives it, behind the record code, which only reads
// here, and never past the end of the part.
class image_port final : public eeprom_port {
  public:
    image_port(const uint8_t *image, size_t size) : image_(image), size_(size) {}

    int read(uint16_t address, uint8_t *buf, uint16_t len) override {
        FUZZ_CHECK(size_t(address) + len <= capacity);
        for (size_t i = 0; i < len; ++i)
            buf[i] = byte_at(size_t(address) + i);
        return 0;
    }

    int write_page(uint16_t, const uint8_t *, size_t) override {
        FUZZ_CHECK(false);
        return -1;
    }

    uint8_t byte_at(size_t address) const { return address < size_ ? image_[address] : 0xFF; }

  private:
    const uint8_t *image_;
    size_t size_;
};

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

    image_port dev(image, image_size);
    byte_buffer record;
    uint32_t length = 0;
    const load_result loaded = load_record(dev, {capacity, page_size}, &record, &length);
    FUZZ_CHECK(loaded != load_result::transfer_failed);
    n = 0;
    if (parse_info_header(header, capacity, &n) == header_check::record) {
        // A valid record at address 0 is the one read, whatever the copy.
        FUZZ_CHECK(loaded == load_result::record && length == n);
        for (size_t i = 0; i < info_header_size + n; ++i)
            FUZZ_CHECK(record[i] == dev.byte_at(i));
    } else if (loaded == load_result::record) {
        // Otherwise only a second copy whose check value holds.
        const size_t at = backup_address(capacity, page_size);
        std::vector<uint8_t> copy(info_header_size + length + check_value_size);
        for (size_t i = 0; i < copy.size(); ++i)
            copy[i] = dev.byte_at(at + i);
        FUZZ_CHECK(copy_is_sealed(copy.data(), length));
        FUZZ_CHECK(memcmp(copy.data(), record.get(), info_header_size + length) == 0);
    }
    if (loaded != load_result::record || length == 0)
        return 0;
    // The text ends in a zero byte after it.
    FUZZ_CHECK(record[info_header_size + length] == 0);
    cJSON *root = cJSON_Parse(reinterpret_cast<const char *>(record.get() + info_header_size));
    if (!root)
        return 0;
    check_member(root, key.c_str());
    cJSON_Delete(root);
    return 0;
}
