#include "station_networks.h"

#include <cstring>

namespace {

const char *const station_interfaces[] = {"sta0", "sta1", "sta2", "sta3"};
const char profile_suffixes[] = {'2', '3', '4'};

struct profile_value {
    char text[profile_value_max + 1];
};

enum value_index { v_disabled, v_ssid, v_bssid, v_encryption, v_key, v_priority, v_count };
const char *const value_names[v_count] = {"disabled",   "ssid", "bssid",
                                          "encryption", "key",  "priority"};

// One option as text: a missing option is an empty text. false when the
// value is too long to take whole.
bool read_value(option_status_reader read, const char *package, const char *section,
                const char *option, profile_value &v) {
    v.text[0] = '\0';
    return read(package, section, option, v.text, sizeof v.text) != uci_option_too_long;
}

bool known_interface(const char *vif) {
    for (const char *name : station_interfaces) {
        if (strcmp(vif, name) == 0)
            return true;
    }
    return false;
}

// Appends a text; the block's size holds every block there can be.
void add(profile_block &b, const char *text) {
    size_t len = strlen(text);
    if (len >= sizeof b.text - b.len)
        len = sizeof b.text - b.len - 1;
    memcpy(b.text + b.len, text, len);
    b.len += len;
    b.text[b.len] = '\0';
}

void line(profile_block &b, const char *key, const char *value) {
    add(b, "\t");
    add(b, key);
    add(b, value);
    add(b, "\n");
}

int security_kind(const char *encryption) {
    if (strcmp(encryption, "psk2+ccmp") == 0)
        return 2;
    if (strcmp(encryption, "mixed-psk") == 0)
        return 1;
    return 0;
}

void security_lines(profile_block &b, const char *encryption, const char *key) {
    switch (security_kind(encryption)) {
    case 2:
        line(b, "key_mgmt=SAE WPA-PSK WPA-PSK-SHA256", "");
        line(b, "proto=RSN", "");
        line(b, "beacon_prot=0", "");
        line(b, "psk=", key);
        line(b, "sae_password=", key);
        line(b, "pairwise=CCMP", "");
        line(b, "group=CCMP", "");
        line(b, "ieee80211w=1", "");
        break;
    case 1:
        line(b, "key_mgmt=WPA-PSK", "");
        line(b, "proto=RSN WPA", "");
        line(b, "psk=", key);
        line(b, "pairwise=CCMP", "");
        line(b, "group=CCMP TKIP", "");
        line(b, "ieee80211w=0", "");
        break;
    default:
        line(b, "key_mgmt=NONE", "");
        line(b, "ieee80211w=0", "");
        break;
    }
}

void left_out(FILE *err, const char *profile, const char *option, const char *why) {
    fprintf(err, "station_networks: %s left out: %s: %s\n", profile, option, why);
}

// Most bytes of a value shown in a reason: enough to recognise it, short
// enough for one line however long the value is.
constexpr size_t shown_value_max = 40;

// The value in single quotes, with control characters, quotes and
// backslashes escaped (so that a stray carriage return shows), cut after
// shown_value_max bytes.
void shown_value(char *out, size_t size, const char *value) {
    size_t len = 0;
    auto put = [&](const char *text) {
        size_t n = strlen(text);
        if (n >= size - len)
            n = size - len - 1;
        memcpy(out + len, text, n);
        len += n;
        out[len] = '\0';
    };
    put("'");
    size_t i = 0;
    for (; value[i] && i < shown_value_max; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        char piece[8] = {char(c), '\0'};
        if (c == '\r')
            strcpy(piece, "\\r");
        else if (c == '\t')
            strcpy(piece, "\\t");
        else if (c == '\'' || c == '\\')
            snprintf(piece, sizeof piece, "\\%c", c);
        else if (c < 0x20 || c == 0x7f)
            snprintf(piece, sizeof piece, "\\x%02x", c);
        put(piece);
    }
    put(value[i] ? "'..." : "'");
}

// The first value, in the order of the block's lines, that the supplicant
// would refuse, or that would make the block an open network although a key
// is stored, with the reason; false when there is none. key_stored: the key
// option is not empty (it may be too long to have been read).
bool refused_value(const profile_value (&v)[v_count], bool key_stored, const char *&option,
                   const char *&why) {
    option = "ssid";
    if ((why = ssid_problem(v[v_ssid].text)))
        return true;
    option = "bssid";
    if (v[v_bssid].text[0] && (why = bssid_problem(v[v_bssid].text)))
        return true;
    option = "priority";
    if (v[v_priority].text[0] && (why = priority_problem(v[v_priority].text)))
        return true;
    int kind = security_kind(v[v_encryption].text);
    if (kind == 0 && key_stored) {
        // An open network for a profile that holds a key: a misspelt or
        // unsupported value (sae, psk2, a blank at its end), and whoever
        // set the key meant a secured network.
        char shown[4 * shown_value_max + 8]; // "\xNN" at most for each byte
        shown_value(shown, sizeof shown, v[v_encryption].text);
        static char reason[sizeof shown + 64];
        snprintf(reason, sizeof reason, "%s is not psk2+ccmp or mixed-psk; a key is stored", shown);
        option = "encryption";
        why = reason;
        return true;
    }
    option = "key";
    return kind != 0 && (why = key_problem(v[v_key].text, kind == 2));
}

} // namespace

bool set_wpa_param(const char *profile, option_status_reader read, profile_block &block,
                   FILE *err) {
    block.len = 0;
    block.text[0] = '\0';
    static profile_value v[v_count]; // 12 KB; one profile at a time
    bool taken[v_count];
    for (int i = 0; i < v_count; ++i)
        taken[i] = read_value(read, "tavsta", profile, value_names[i], v[i]);
    if (!taken[v_disabled] || strcmp(v[v_disabled].text, "0") != 0)
        return false;
    // With an encryption value that gives an open network, a key of any
    // length leaves the profile out (below), for its encryption value.
    bool key_stored = !taken[v_key] || v[v_key].text[0] != '\0';
    taken[v_key] = taken[v_key] || security_kind(v[v_encryption].text) == 0;
    for (int i = 0; i < v_count; ++i) {
        if (!taken[i]) {
            char why[48];
            snprintf(why, sizeof why, "longer than %zu bytes", profile_value_max);
            left_out(err, profile, value_names[i], why);
            return false;
        }
    }
    // A line feed would end its line early and add lines of its own.
    for (int i = 0; i < v_count; ++i) {
        if (strchr(v[i].text, '\n')) {
            left_out(err, profile, value_names[i], "holds a line feed");
            return false;
        }
    }
    const char *option, *why;
    if (refused_value(v, key_stored, option, why)) {
        left_out(err, profile, option, why);
        return false;
    }
    if (ssid_is_wildcard(v[v_ssid].text)) {
        left_out(err, profile, "ssid",
                 "missing or empty (the network would match any open access point)");
        return false;
    }
    add(block, "network={\n");
    line(block, "scan_ssid=1", "");
    line(block, "ssid=", v[v_ssid].text);
    if (v[v_bssid].text[0])
        line(block, "bssid=", v[v_bssid].text);
    line(block, "priority=", v[v_priority].text[0] ? v[v_priority].text : "1");
    security_lines(block, v[v_encryption].text, v[v_key].text);
    add(block, "}\n");
    return true;
}

void station_networks(const char *vif, option_status_reader read, FILE *out, FILE *err) {
    if (!vif || !known_interface(vif))
        return;
    profile_value in_use;
    if (!read_value(read, "wireless", vif, "disabled", in_use) || strcmp(in_use.text, "0") != 0)
        return;
    static profile_block block; // large for a stack; one at a time
    for (char suffix : profile_suffixes) {
        char profile[8];
        memcpy(profile, vif, 4);
        profile[4] = suffix;
        profile[5] = '\0';
        if (set_wpa_param(profile, read, block, err))
            fwrite(block.text, 1, block.len, out);
    }
}
