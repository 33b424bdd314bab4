// The roaming daemon's process-wide state: the two station slots, the
// settings record that both stations' cycles share, and the roaming state
// that carries over from cycle to cycle. Plain data; the daemon keeps one
// instance for the whole run, a unit test builds its own.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kStationCount = 2;
constexpr size_t kFreqSlots = 32;

// Longest option values, without the terminator.
constexpr size_t kShortValueMax = 7;    // "disabled", "device", "r_r"
constexpr size_t kNumberValueMax = 127; // "s_s1" to "tavroam_age"
constexpr size_t kLongValueMax = 255;   // "ifname", "roam_freq", "tavarq"

// Settings of one cycle, read afresh from the station's own section just
// before its cycle. The initialisers are the built-in defaults.
struct roam_settings {
    int32_t scan_sleep1 = 10;     // wait after a targeted scan, attempts 0 to 3
    int32_t scan_sleep2 = 20;     // attempts 4 to 6
    int32_t scan_sleep3 = 20;     // attempts 7 and more
    int32_t roam_sleep0 = 6;      // wait when the marker file is found
    int32_t roam_sleep1 = 6;      // wait after a move was seen
    int32_t rssi_diff = 7;        // least signal change between two attempts, dB
    int32_t full_scan_rssi = -85; // signal below which the one full scan may run
    int32_t tavroam_age = 180;    // BSS expiration age given once per run
};

constexpr int32_t kDefaultRoamRssi = -40;

// How a station's last cycle ended.
enum class cycle_result : uint8_t {
    none,           // no cycle yet
    first_scan,     // the station's first plain scan of the run, waited for
    no_backend,     // no wireless backend for the interface name
    query_failed,   // a read of the BSSID, frequency, SSID or signal failed
    not_associated, // BSSID 00:00:00:00:00:00
    idle,           // signal read, no scan asked for
    triggered,      // weak signal: a targeted scan (or the marker wait), no move
    moved,          // a change of access point was seen
};

// What a station's last cycle saw and did, for its status file.
struct cycle_report {
    cycle_result result = cycle_result::none;
    char bssid[18] = {}; // the latest reading; empty: none
    char ssid[33] = {};  // empty: not read (or empty)
    bool signal_known = false;
    int32_t signal = 0;
    int32_t threshold = 0;
    int8_t leds[3] = {-1, -1, -1};       // rssi1 to rssi3: 1 on, 0 off, -1 not set by this cycle
    int32_t candidates[kFreqSlots] = {}; // the list the cycle decided on
};

// One station ("sta0" or "sta1").
struct station_slot {
    bool present = false; // set once at start-up, never changed
    char ifname[kLongValueMax + 1] = {};
    int32_t roam_rssi = 0;                  // roam threshold, dBm
    char roam_freq[kLongValueMax + 1] = {}; // empty: none
    // Candidate frequencies: distinct non-zero values in ascending order at
    // the front, 0 in the unused slots after them.
    int32_t auto_freq[kFreqSlots] = {};
    bool scan_first_done = false;
    cycle_report report;
    // Wall-clock seconds of this station's last targeted scan and last move
    // seen; 0: none in this run.
    int64_t last_targeted_scan = 0;
    int64_t last_move = 0;
};

struct roam_state {
    station_slot stations[kStationCount];
    roam_settings settings;
    // Shared by both stations.
    int32_t roam_attempts = 0;
    int32_t last_signal = -1; // -1: no attempt since the last move or reset
    bool full_scan_done = false;
    bool expiration_age_pending = true;
};

// Section names of the stations, by index.
inline const char *station_name(int index) {
    return index == 0 ? "sta0" : "sta1";
}
