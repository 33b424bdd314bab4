#include "station_networks.h"

#include <cstring>

namespace {

const char *const station_interfaces[] = {"sta0", "sta1", "sta2", "sta3"};
const char profile_suffixes[] = {'2', '3', '4'};

struct profile_value {
    char text[profile_value_max + 1];
};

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

void line(std::string &out, const char *key, const char *value) {
    out += '\t';
    out += key;
    out += value;
    out += '\n';
}

void security_lines(std::string &out, const char *encryption, const char *key) {
    if (strcmp(encryption, "psk2+ccmp") == 0) {
        line(out, "key_mgmt=SAE WPA-PSK WPA-PSK-SHA256", "");
        line(out, "proto=RSN", "");
        line(out, "beacon_prot=0", "");
        line(out, "psk=", key);
        line(out, "sae_password=", key);
        line(out, "pairwise=CCMP", "");
        line(out, "group=CCMP", "");
        line(out, "ieee80211w=1", "");
    } else if (strcmp(encryption, "mixed-psk") == 0) {
        line(out, "key_mgmt=WPA-PSK", "");
        line(out, "proto=RSN WPA", "");
        line(out, "psk=", key);
        line(out, "pairwise=CCMP", "");
        line(out, "group=CCMP TKIP", "");
        line(out, "ieee80211w=0", "");
    } else {
        line(out, "key_mgmt=NONE", "");
        line(out, "ieee80211w=0", "");
    }
}

} // namespace

void set_wpa_param(const char *profile, option_status_reader read, std::string &out) {
    enum { disabled, ssid, bssid, encryption, key, priority, count };
    static const char *const names[count] = {"disabled",   "ssid", "bssid",
                                             "encryption", "key",  "priority"};
    profile_value v[count];
    bool whole = true;
    for (int i = 0; i < count; ++i) {
        if (!read_value(read, "tavsta", profile, names[i], v[i]))
            whole = false;
    }
    if (strcmp(v[disabled].text, "0") != 0 || !whole)
        return;
    // A line feed would end its line early and add lines of its own.
    for (const profile_value &value : v) {
        if (strchr(value.text, '\n'))
            return;
    }
    out += "network={\n";
    line(out, "scan_ssid=1", "");
    line(out, "ssid=", v[ssid].text);
    if (v[bssid].text[0])
        line(out, "bssid=", v[bssid].text);
    line(out, "priority=", v[priority].text[0] ? v[priority].text : "1");
    security_lines(out, v[encryption].text, v[key].text);
    out += "}\n";
}

void station_networks(const char *vif, option_status_reader read, std::string &out) {
    if (!vif || !known_interface(vif))
        return;
    profile_value in_use;
    if (!read_value(read, "wireless", vif, "disabled", in_use) || strcmp(in_use.text, "0") != 0)
        return;
    for (char suffix : profile_suffixes) {
        char profile[8];
        memcpy(profile, vif, 4);
        profile[4] = suffix;
        profile[5] = '\0';
        set_wpa_param(profile, read, out);
    }
}
