// The roaming daemon's status, for the people who run it: during and after
// each cycle one JSON file per station in a directory in RAM, replaced atomically
// (a temporary file renamed over it), so that a reader sees a whole file.
// The cycle blocks the event loop for seconds at a time, so the daemon
// answers no bus calls; these files take their place.
#pragma once

#include "roam_io.h"
#include "roam_state.h"

#include <cstddef>
#include <cstdint>

// The directory: tmpfs on OpenWrt (/var/run is /tmp/run), never flash.
constexpr const char *kStatusDir = "/var/run/tavstaroam";

// Room for one file: the texts are bounded (an SSID of 32 octets escaped
// at most six characters each, 32 candidates of at most 11), so 4 KiB holds
// every file there can be.
constexpr size_t kStatusMax = 4096;

// The station's status as one JSON object and a line end into buf (size
// bytes); gives its length, or 0 when it does not fit. now: wall-clock
// seconds of the writing.
size_t format_station_status(char *buf, size_t size, int index, const station_slot &slot,
                             const roam_state &state, int64_t now);

class status_files final : public roam_status {
  public:
    // dir must outlive the object; created (one level) when missing.
    status_files(const char *dir, roam_clock &clock) : dir_(dir), clock_(clock) {}

    // Writes DIR/staN.json through DIR/.staN.json.tmp. A failure is logged
    // at level 3 once per station, until a write of its file works again.
    void cycle_status(int index, const station_slot &slot, const roam_state &state) override;

  private:
    bool write_file(const char *path, const char *tmp, const char *text, size_t len);

    const char *dir_;
    roam_clock &clock_;
    bool failing_[kStationCount] = {};
};
