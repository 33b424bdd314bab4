#include "roam_tick.h"

#include "log.h"
#include "roam_cycle.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kPackage = "wireless";

bool disabled(option_reader read, const char *section) {
    char text[kShortValueMax + 1] = {};
    return read(kPackage, section, "disabled", text, sizeof text) == 0 && text[0] == '1';
}

// The radio's "tavarq" is only logged; it has no other use.
void log_radio(option_reader read, const char *section) {
    char device[kShortValueMax + 1] = {};
    if (read(kPackage, section, "device", device, sizeof device) != 0)
        return;
    char tavarq[kLongValueMax + 1] = {};
    read(kPackage, device, "tavarq", tavarq, sizeof tavarq);
    log_message(4, "%s tavarq %s\n", section, tavarq);
}

void give_expiration_age(roam_state &state, roam_io &io, const char *ifname) {
    char control_dir[sizeof "/var/run/wpa_supplicant-" + kLongValueMax];
    snprintf(control_dir, sizeof control_dir, "/var/run/wpa_supplicant-%s", ifname);
    char age[16];
    snprintf(age, sizeof age, "%d", int(state.settings.tavroam_age));
    const char *argv[] = {"wpa_cli", "-p", control_dir, "bss_expiration_age", age, nullptr};
    io.commands->run(argv);
    state.expiration_age_pending = false;
}

void tick_station(roam_state &state, roam_io &io, option_reader read, int index) {
    const char *section = station_name(index);
    station_slot &slot = state.stations[index];
    if (disabled(read, section)) {
        log_message(4, "%s disabled, skip\n", section);
        return;
    }
    log_radio(read, section);
    read_station_settings(read, index, slot, state.settings);
    memset(slot.ifname, 0, sizeof slot.ifname);
    read(kPackage, section, "ifname", slot.ifname, sizeof slot.ifname);
    roam_cycle(state, io, slot.ifname, slot.roam_rssi, index);
    if (io.status)
        io.status->cycle_status(index, slot, state);
    if (state.expiration_age_pending)
        give_expiration_age(state, io, slot.ifname);
}

} // namespace

void find_stations(roam_state &state, option_reader read) {
    for (int i = 0; i < kStationCount; ++i) {
        station_slot &slot = state.stations[i];
        slot.present =
            read(kPackage, station_name(i), "ifname", slot.ifname, sizeof slot.ifname) == 0;
    }
}

void tick_stations(roam_state &state, roam_io &io, option_reader read) {
    for (int i = 0; i < kStationCount; ++i) {
        if (state.stations[i].present)
            tick_station(state, io, read, i);
    }
}
