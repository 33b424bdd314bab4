#include "roam_settings.h"

#include "decimal.h"
#include "log.h"

#include <cstring>

namespace {

constexpr const char *kPackage = "wireless";

// The numeric settings in their order of reads.
struct number_setting {
    const char *option;
    const char *label;
    int32_t roam_settings::*field;
    int32_t fallback;
};

const roam_settings kDefaults;

const number_setting kNumbers[] = {
    {"s_s1", "scan_sleep1", &roam_settings::scan_sleep1, kDefaults.scan_sleep1},
    {"s_s2", "scan_sleep2", &roam_settings::scan_sleep2, kDefaults.scan_sleep2},
    {"s_s3", "scan_sleep3", &roam_settings::scan_sleep3, kDefaults.scan_sleep3},
    {"r_s0", "roam_sleep0", &roam_settings::roam_sleep0, kDefaults.roam_sleep0},
    {"r_s1", "roam_sleep1", &roam_settings::roam_sleep1, kDefaults.roam_sleep1},
    {"s_r_d", "rssi_diff", &roam_settings::rssi_diff, kDefaults.rssi_diff},
    {"s_f_r", "full_scan_rssi", &roam_settings::full_scan_rssi, kDefaults.full_scan_rssi},
    {"tavroam_age", "tavroam_age", &roam_settings::tavroam_age, kDefaults.tavroam_age},
};
static_assert(sizeof kNumbers / sizeof kNumbers[0] == 8, "one entry per numeric setting");

void read_roam_freq(option_reader read, const char *section, station_slot &slot) {
    memset(slot.roam_freq, 0, sizeof slot.roam_freq);
    if (read(kPackage, section, "roam_freq", slot.roam_freq, sizeof slot.roam_freq) == 0)
        log_message(4, "%s roam_freq %s\n", section, slot.roam_freq);
}

// The threshold is the option's value plus 10; the default has no addition.
void read_roam_rssi(option_reader read, const char *section, station_slot &slot) {
    char text[kShortValueMax + 1] = {};
    if (read(kPackage, section, "r_r", text, sizeof text) == 0)
        slot.roam_rssi = add_saturated(parse_decimal(text), 10);
    else
        slot.roam_rssi = kDefaultRoamRssi;
    log_message(4, "%s roam_rssi %d\n", section, int(slot.roam_rssi));
}

} // namespace

void read_station_settings(option_reader read, int index, station_slot &slot,
                           roam_settings &settings) {
    const char *section = station_name(index);
    if (index == 0) {
        read_roam_freq(read, section, slot);
        read_roam_rssi(read, section, slot);
    } else {
        read_roam_rssi(read, section, slot);
        read_roam_freq(read, section, slot);
    }
    for (const number_setting &n : kNumbers) {
        char text[kNumberValueMax + 1] = {};
        int32_t value = n.fallback;
        if (read(kPackage, section, n.option, text, sizeof text) == 0)
            value = parse_decimal(text);
        settings.*n.field = value;
        log_message(4, "%s %s %d\n", section, n.label, int(value));
    }
}
