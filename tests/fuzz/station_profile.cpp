// station_networks' profile checks and block writer over any option values
// (UCI values are outside input: the user's, or a web interface's), and the
// roaming daemon's status text over any SSID octets: printable, and UTF-8
// as RFC 3629 has it.
//
// Input: up to six values separated by NUL bytes, in the order "ssid",
// "bssid", "encryption", "key", "priority", then SSID octets for the status
// text. The profile is always enabled.
#include "fuzz_check.h"
#include "station_networks.h"
#include "status_file.h"

#include <cstdint>
#include <cstring>

namespace {

const char *const kOptions[] = {"ssid", "bssid", "encryption", "key", "priority", "status_ssid"};
constexpr int kCount = 6;
char values[kCount][profile_value_max + 2];
bool present[kCount];

uci_option_status fake_read(const char *, const char *, const char *option, char *dest,
                            size_t size) {
    if (strcmp(option, "disabled") == 0) {
        snprintf(dest, size, "0");
        return uci_option_found;
    }
    for (int i = 0; i < kCount; ++i) {
        if (strcmp(option, kOptions[i]) != 0 || !present[i])
            continue;
        size_t len = strlen(values[i]);
        if (len >= size)
            return uci_option_too_long;
        memcpy(dest, values[i], len + 1);
        return uci_option_found;
    }
    return uci_option_missing;
}

// True when text[0, len) is UTF-8 as RFC 3629 has it: each sequence
// decoded to its code point, which must need exactly that many octets and
// be neither a surrogate nor above U+10FFFF.
bool strict_utf8(const unsigned char *text, size_t len) {
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < len;) {
        unsigned char c = text[i];
        int extra = c < 0x80 ? 0 : c >> 5 == 6 ? 1 : c >> 4 == 14 ? 2 : c >> 3 == 30 ? 3 : -1;
        if (extra < 0 || i + size_t(extra) >= len)
            return false;
        uint32_t point = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
            point = point << 6 | (text[i + k] & 0x3F);
        }
        if (point < least[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += size_t(extra) + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    memset(present, 0, sizeof present);
    int field = 0;
    size_t start = 0;
    for (size_t i = 0; i <= size && field < kCount; ++i) {
        if (i < size && data[i] != 0)
            continue;
        size_t len = i - start;
        if (len > profile_value_max + 1)
            len = profile_value_max + 1;
        memcpy(values[field], data + start, len);
        values[field][len] = '\0';
        present[field] = true;
        ++field;
        start = i + 1;
    }

    static char err_text[512];
    FILE *err = fmemopen(err_text, sizeof err_text, "w");
    FUZZ_CHECK(err != nullptr);
    static profile_block block;
    bool written = set_wpa_param("sta02", fake_read, block, err);
    long err_len = ftell(err);
    fclose(err);
    // Either a block or exactly one line saying why not.
    if (written) {
        FUZZ_CHECK(err_len == 0);
        FUZZ_CHECK(block.len > 0 && block.len < sizeof block.text);
        FUZZ_CHECK(strncmp(block.text, "network={\n", 10) == 0);
        FUZZ_CHECK(strcmp(block.text + block.len - 2, "}\n") == 0);
        FUZZ_CHECK(strlen(block.text) == block.len);
        // Every line but the first and the last is one tab-led option.
        for (const char *p = block.text + 10; p < block.text + block.len - 2;) {
            FUZZ_CHECK(*p == '\t' && strchr(p, '=') != nullptr);
            p = strchr(p, '\n') + 1;
        }
    } else {
        FUZZ_CHECK(err_len > 0 && err_text[err_len - 1] == '\n');
        FUZZ_CHECK(strchr(err_text, '\n') == err_text + err_len - 1);
    }

    station_slot slot;
    snprintf(slot.report.ssid, sizeof slot.report.ssid, "%s", present[5] ? values[5] : "");
    roam_state state;
    static char status[kStatusMax];
    size_t len = format_station_status(status, sizeof status, 0, slot, state, 1);
    FUZZ_CHECK(len > 0 && status[len - 1] == '\n');
    for (size_t i = 0; i + 1 < len; ++i)
        FUZZ_CHECK(static_cast<unsigned char>(status[i]) >= 0x20 && status[i] != 0x7F);
    // Valid JSON text is valid UTF-8, whatever the SSID's octets.
    FUZZ_CHECK(strict_utf8(reinterpret_cast<const unsigned char *>(status), len));
    return 0;
}
