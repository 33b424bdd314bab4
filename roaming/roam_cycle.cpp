#include "roam_cycle.h"

#include "freq_list.h"
#include "line_pieces.h"
#include "decimal.h"
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const kRoamMarker = "/tmp/wpa_roaming";

namespace {

constexpr const char *kNotAssociated = "00:00:00:00:00:00";
constexpr int32_t kFirstScanWait = 4;
constexpr int32_t kFullScanWait = 5;
constexpr int32_t kFullScanAfter = 7;
constexpr size_t kBssidSize = 18;
constexpr size_t kSsidSize = 33;
constexpr size_t kFreqTextSize = 128;

// Everything one cycle works on.
struct cycle {
    roam_state &state;
    roam_io &io;
    station_slot &slot;
    const char *ifname;
    int index;
    char old_bssid[kBssidSize] = {};
    char ssid[kSsidSize] = {};
    // The supplicant command's fixed arguments.
    char control_dir[sizeof "/var/run/wpa_supplicant-" + kLongValueMax] = {};
    char ssid_arg[sizeof "ssid=" + kSsidSize] = {};

    cycle(roam_state &s, roam_io &i, const char *name, int idx)
        : state(s), io(i), slot(s.stations[idx]), ifname(name), index(idx) {}
};

// Every wait of a cycle: the status first, so that what the cycle has seen
// so far shows while it waits.
void pause(cycle &c, int32_t seconds) {
    if (c.io.status)
        c.io.status->cycle_status(c.index, c.slot, c.state);
    c.io.clock->sleep_seconds(seconds);
}

void reset(roam_state &state) {
    state.roam_attempts = 0;
    state.last_signal = -1;
}

// The command as a log shows it: the words separated by single blanks.
void command_text(const char *const *argv, char *out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        int n = snprintf(out + used, size - used, i == 0 ? "%s" : " %s", argv[i]);
        if (n < 0 || used + size_t(n) >= size)
            return;
        used += size_t(n);
    }
}

// The plain scan: the supplicant scans all channels for the station's SSID.
void plain_scan(cycle &c, const char *log_format) {
    const char *argv[] = {"wpa_cli", "-p", c.control_dir, "scan", c.ssid_arg, nullptr};
    c.io.commands->run(argv);
    char text[512];
    command_text(argv, text, sizeof text);
    log_message(4, log_format, text);
}

void add_candidate(void *context, const char *piece) {
    auto *c = static_cast<cycle *>(context);
    freq_list_add(c->slot.auto_freq, parse_decimal(piece));
}

void collect_candidates(cycle &c) {
    const char *argv[] = {"tavbss.sh", c.ifname, c.ssid, nullptr};
    line_pieces pieces(add_candidate, &c);
    c.io.commands->run_reading(argv, pieces);
    pieces.finish();
    freq_list_sort(c.slot.auto_freq);
}

void note_bssid(cycle &c, const char *bssid) {
    snprintf(c.slot.report.bssid, sizeof c.slot.report.bssid, "%s", bssid);
}

void set_leds(cycle &c, int32_t signal) {
    static const struct {
        const char *led;
        int32_t on_from;
    } leds[] = {{"rssi1", -89}, {"rssi2", -74}, {"rssi3", -59}};
    for (size_t i = 0; i < 3; ++i) {
        bool on = signal >= leds[i].on_from;
        const char *argv[] = {"tavled", leds[i].led, on ? "on" : "off", nullptr};
        c.io.commands->run(argv);
        c.slot.report.leds[i] = on ? 1 : 0;
    }
}

bool triggered(const roam_state &state, int32_t signal, int32_t threshold) {
    if (signal >= threshold)
        return false;
    if (state.last_signal == -1)
        return true;
    return llabs((long long)signal - state.last_signal) >= state.settings.rssi_diff;
}

int32_t scan_wait(const roam_state &state) {
    if (state.roam_attempts <= 3)
        return state.settings.scan_sleep1;
    if (state.roam_attempts <= 6)
        return state.settings.scan_sleep2;
    return state.settings.scan_sleep3;
}

// Reads the BSSID again: true when the read worked and it differs from
// the one at the start of the cycle.
bool moved(cycle &c, char (&now)[kBssidSize]) {
    memset(now, 0, sizeof now);
    return c.io.link->bssid(now, sizeof now) == 0 && strcmp(now, c.old_bssid) != 0;
}

// The frequency text of the targeted scan and its log format: the
// station's roam_freq verbatim, or its candidate list. False when roam_freq
// is set but even its first entry does not fit: an empty text would ask the
// supplicant for every channel, which is the full scan's business.
bool scan_freq_text(cycle &c, char (&text)[kFreqTextSize], const char *&format) {
    if (c.slot.roam_freq[0] == '\0') {
        freq_list_text(c.slot.auto_freq, text, sizeof text);
        format = "scan auto_freq: %s\n";
        return true;
    }
    freq_text_fit(c.slot.roam_freq, text, sizeof text);
    format = "scan uci_freq: %s\n";
    return text[0] != '\0';
}

// Asks the supplicant to scan the candidates for the SSID, then waits.
void targeted_scan(cycle &c, const char *text, const char *format, int32_t wait) {
    log_message(4, format, text);
    char freq_arg[sizeof "freq=" + kFreqTextSize];
    snprintf(freq_arg, sizeof freq_arg, "freq=%s", text);
    const char *argv[] = {"wpa_cli", "-p", c.control_dir, "scan", c.ssid_arg, freq_arg, nullptr};
    c.io.commands->run(argv);
    c.slot.last_targeted_scan = c.io.clock->wall_seconds();
    pause(c, wait);
}

// A move was seen: give it time to settle and start afresh.
void settle_after_move(cycle &c, const char *now) {
    c.slot.report.result = cycle_result::moved;
    note_bssid(c, now);
    c.slot.last_move = c.io.clock->wall_seconds();
    pause(c, c.state.settings.roam_sleep1);
    reset(c.state);
    freq_list_clear(c.slot.auto_freq);
}

// The one scan of all frequencies per run, once eight attempts brought no
// move and the signal is very weak.
void full_scan_if_due(cycle &c, int32_t signal) {
    roam_state &st = c.state;
    if (st.roam_attempts <= kFullScanAfter || st.full_scan_done ||
        signal >= st.settings.full_scan_rssi)
        return;
    plain_scan(c, "full scan: %s\n");
    st.roam_attempts = 0;
    st.full_scan_done = true;
    pause(c, kFullScanWait);
}

// A triggered cycle without a marker: the targeted scan, then a move or
// one more attempt. The candidate list starts afresh after every attempt.
void attempt_roam(cycle &c, int32_t signal, int32_t wait) {
    char text[kFreqTextSize];
    const char *format;
    if (!scan_freq_text(c, text, format)) {
        log_message(3, "%s roam_freq: first entry over %d characters, no targeted scan\n",
                    station_name(c.index), int(kFreqTextSize - 1));
        freq_list_clear(c.slot.auto_freq);
        return;
    }
    targeted_scan(c, text, format, wait);
    char now[kBssidSize];
    if (moved(c, now)) {
        log_message(4, "new bssid: %s/%s\n", c.old_bssid, now);
        settle_after_move(c, now);
        return;
    }
    ++c.state.roam_attempts;
    full_scan_if_due(c, signal);
    freq_list_clear(c.slot.auto_freq);
}

// A move is under way (the marker exists): give it time, remove the
// marker and see whether the station has moved.
void roam_under_way(cycle &c) {
    log_message(4, "sta is roaming\n");
    pause(c, c.state.settings.roam_sleep0);
    const char *argv[] = {"rm", "-rf", kRoamMarker, nullptr};
    c.io.commands->run(argv);
    char now[kBssidSize];
    if (moved(c, now)) {
        log_message(3, "new bssid: %s/%s\n", c.old_bssid, now);
        settle_after_move(c, now);
    }
}

// Steps 1 to 4: backend, association, frequency, SSID. False ends the
// cycle; the report says how.
bool read_link(cycle &c) {
    roam_link &link = *c.io.link;
    cycle_report &report = c.slot.report;
    report.result = cycle_result::no_backend;
    if (!link.find_backend(c.ifname)) {
        fputs("error\n", stdout);
        return false;
    }
    report.result = cycle_result::query_failed;
    if (link.bssid(c.old_bssid, sizeof c.old_bssid) != 0) {
        reset(c.state);
        return false;
    }
    note_bssid(c, c.old_bssid);
    if (strcmp(c.old_bssid, kNotAssociated) == 0) {
        report.result = cycle_result::not_associated;
        return false;
    }
    int32_t mhz;
    if (link.frequency(&mhz) != 0)
        return false;
    if (link.ssid(c.ssid, sizeof c.ssid) != 0) {
        reset(c.state);
        return false;
    }
    memcpy(report.ssid, c.ssid, sizeof report.ssid);
    log_message(4, "ssid: %s\n", c.ssid);
    return true;
}

// Steps up to the decision; the caller releases the library afterwards.
void run_cycle(cycle &c, int32_t threshold) {
    cycle_report &report = c.slot.report;
    report = cycle_report();
    report.threshold = threshold;
    if (!read_link(c))
        return;
    snprintf(c.control_dir, sizeof c.control_dir, "/var/run/wpa_supplicant-%s", c.ifname);
    snprintf(c.ssid_arg, sizeof c.ssid_arg, "ssid=%s", c.ssid);

    collect_candidates(c);
    memcpy(report.candidates, c.slot.auto_freq, sizeof report.candidates);
    if (!c.slot.scan_first_done) {
        plain_scan(c, c.index == 0 ? "scan first : %s\n" : "scan first: %s\n");
        report.result = cycle_result::first_scan;
        pause(c, kFirstScanWait);
        report.result = cycle_result::query_failed; // until the signal is read
        c.slot.scan_first_done = true;
    }

    int32_t signal;
    if (c.io.link->signal(&signal) != 0)
        return;
    report.signal_known = true;
    report.signal = signal;
    set_leds(c, signal);
    bool trigger = triggered(c.state, signal, threshold);
    if (trigger)
        c.state.last_signal = signal;
    log_message(4, "signal %d %d\n", int(signal), int(c.state.settings.scan_sleep1));
    report.result = trigger ? cycle_result::triggered : cycle_result::idle;
    if (!trigger)
        return;

    int32_t wait = scan_wait(c.state);
    if (c.io.marker->present())
        roam_under_way(c);
    else
        attempt_roam(c, signal, wait);
}

} // namespace

void roam_cycle(roam_state &state, roam_io &io, const char *ifname, int32_t threshold, int index) {
    cycle c(state, io, ifname, index);
    run_cycle(c, threshold);
    io.link->finish();
}
