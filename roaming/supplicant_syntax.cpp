#include "supplicant_syntax.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSsidMax = 32;
constexpr size_t kPassphraseMin = 8;
constexpr size_t kPassphraseMax = 63;
constexpr size_t kPskHexLength = 64;
constexpr size_t kMacTextLength = 17; // six pairs of hex digits, five colons

// The value as the reader hands it to the option's parser. cut: the line
// is longer than the reader takes, and what it drops changes the value.
struct line_value {
    char text[kSupplicantLineMax + 1];
    bool cut;
};

// Length of the first len characters of value once the comment and the
// blanks at their end are gone.
size_t without_comment(const char *value, size_t len) {
    size_t end = len;
    for (size_t i = 0; i < len; ++i) {
        if (value[i] == '"') {
            const void *close = memchr(value + i + 1, '"', len - i - 1);
            if (close) {
                i = size_t(static_cast<const char *>(close) - value);
                continue;
            }
        }
        if (value[i] == '#') {
            end = i;
            break;
        }
    }
    while (end > 0 && strchr(" \t\r", value[end - 1]))
        --end;
    return end;
}

// The value of the line "<tab>option=value" as the reader hands it on.
void read_as_the_line_reader(const char *option, const char *value, line_value &out) {
    size_t len = strlen(value);
    if (len > kSyntaxValueMax)
        len = kSyntaxValueMax;
    size_t whole = without_comment(value, len);
    size_t room = kSupplicantLineMax - strlen(option) - 2; // the tab and the '='
    out.cut = len > room && without_comment(value, room) != whole;
    memcpy(out.text, value, whole);
    out.text[whole] = '\0';
}

constexpr const char *kCut = "cut where the supplicant stops reading a line (1999 bytes)";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(const char *s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (!is_hex(s[i]))
            return false;
    }
    return true;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Octets that the printf-style escapes of a P"..." text decode to.
size_t printf_decoded_length(const char *s, size_t len) {
    size_t out = 0;
    size_t i = 0;
    while (i < len) {
        if (s[i] != '\\') {
            ++i;
            ++out;
            continue;
        }
        ++i;
        if (i == len)
            break;
        char c = s[i];
        if (strchr("\\\"nrte", c)) {
            ++i;
            ++out;
        } else if (c == 'x') {
            ++i;
            if (i < len && is_hex(s[i])) {
                i += (i + 1 < len && is_hex(s[i + 1])) ? 2 : 1;
                ++out;
            }
        } else if (is_octal(c)) {
            ++i;
            for (int more = 0; more < 2 && i < len && is_octal(s[i]); ++more)
                ++i;
            ++out;
        }
        // Any other character after the backslash counts as itself next.
    }
    return out;
}

// A string option: "text", P"escaped text" or hex digits. Gives the number
// of octets, or -1 when the supplicant cannot parse it.
long string_octets(const char *v) {
    if (v[0] == '"' || (v[0] == 'P' && v[1] == '"')) {
        const char *body = v + (v[0] == '"' ? 1 : 2);
        const char *end = strrchr(body, '"');
        if (!end || end[1] != '\0')
            return -1;
        size_t len = size_t(end - body);
        return long(v[0] == '"' ? len : printf_decoded_length(body, len));
    }
    size_t len = strlen(v);
    if (len % 2 != 0 || !all_hex(v, len))
        return -1;
    return long(len / 2);
}

// The reader itself refuses a value that opens a quote it never closes.
bool unclosed_quote(const char *v) {
    return v[0] == '"' && !strchr(v + 1, '"');
}

} // namespace

const char *ssid_problem(const char *value) {
    line_value v;
    read_as_the_line_reader("ssid", value, v);
    if (v.cut)
        return kCut;
    if (unclosed_quote(v.text))
        return "no closing quote";
    if (strcmp(v.text, "NULL") == 0)
        return nullptr;
    long octets = string_octets(v.text);
    if (octets < 0)
        return "neither a quoted text nor hex digits";
    if (size_t(octets) > kSsidMax)
        return "longer than 32 octets";
    return nullptr;
}

bool ssid_is_wildcard(const char *value) {
    line_value v;
    read_as_the_line_reader("ssid", value, v);
    return strcmp(v.text, "NULL") == 0 || string_octets(v.text) == 0;
}

const char *bssid_problem(const char *value) {
    line_value v;
    read_as_the_line_reader("bssid", value, v);
    if (v.cut)
        return kCut;
    if (unclosed_quote(v.text))
        return "no closing quote";
    // These mean any access point; the reader ignores what follows a
    // well-formed address.
    if (v.text[0] == '\0' || strcmp(v.text, "\"\"") == 0 || strcmp(v.text, "any") == 0)
        return nullptr;
    if (strlen(v.text) < kMacTextLength)
        return "not a hardware address";
    for (size_t i = 0; i < kMacTextLength; ++i) {
        bool colon_place = i % 3 == 2;
        if (colon_place ? v.text[i] != ':' : !is_hex(v.text[i]))
            return "not a hardware address";
    }
    return nullptr;
}

const char *priority_problem(const char *value) {
    line_value v;
    read_as_the_line_reader("priority", value, v);
    if (v.cut)
        return kCut;
    if (unclosed_quote(v.text))
        return "no closing quote";
    // The reader's own conversion: any base strtol knows, nothing after it.
    char *end = nullptr;
    (void)strtol(v.text, &end, 0);
    if (*end != '\0')
        return "not a number";
    return nullptr;
}

const char *key_problem(const char *value, bool sae) {
    line_value v;
    // The "sae_password" line is the longer one: cut there, or not at all.
    read_as_the_line_reader(sae ? "sae_password" : "psk", value, v);
    if (v.cut)
        return kCut;
    if (unclosed_quote(v.text))
        return "no closing quote";
    if (v.text[0] == '"') {
        const char *body = v.text + 1;
        size_t len = size_t(strrchr(body, '"') - body);
        if (len < kPassphraseMin || len > kPassphraseMax)
            return "a passphrase needs 8 to 63 characters";
        for (size_t i = 0; i < len; ++i) {
            unsigned char c = static_cast<unsigned char>(body[i]);
            if (c < 32 || c == 127)
                return "a control character in the passphrase";
        }
    } else if (strlen(v.text) != kPskHexLength || !all_hex(v.text, kPskHexLength)) {
        return "neither a quoted passphrase nor 64 hex digits";
    }
    if (sae && strcmp(v.text, "NULL") != 0 && string_octets(v.text) < 0)
        return "text after the closing quote";
    return nullptr;
}
