// The few things the roaming cycle does to the outside world, as small
// interfaces: the link reader, the command runner, the clock and the
// marker test. The daemon wires them to iwinfo, real processes, real waits
// and the file system; unit tests script and record them.
#pragma once

#include <cstddef>
#include <cstdint>

// Link data of one station interface, through the wireless library.
class roam_link {
  public:
    // Looks up the backend of ifname; false when no backend knows it. The
    // operations below act on that interface until the next lookup. ifname
    // must stay valid until finish().
    virtual bool find_backend(const char *ifname) = 0;
    // Each gives 0 on success and -1 on failure (also for an operation the
    // backend lacks). Texts are cut to fit size and always terminated.
    virtual int bssid(char *buf, size_t size) = 0;
    virtual int frequency(int32_t *mhz) = 0;
    virtual int ssid(char *buf, size_t size) = 0;
    virtual int signal(int32_t *dbm) = 0;
    // Releases what the wireless library holds; once per cycle.
    virtual void finish() = 0;

  protected:
    ~roam_link() = default;
};

// Receives a command's standard output as it arrives, in chunks of any size.
class output_sink {
  public:
    virtual void take(const char *data, size_t len) = 0;

  protected:
    ~output_sink() = default;
};

// Runs outside programs without a shell. argv is a null-terminated list
// whose first entry is the program, found through PATH; each entry reaches
// the program as one argument. Both calls wait for the program to end and
// ignore its exit status.
class roam_commands {
  public:
    virtual void run(const char *const *argv) = 0;
    // As run(), handing the program's standard output to sink.
    virtual void run_reading(const char *const *argv, output_sink &sink) = 0;

  protected:
    ~roam_commands() = default;
};

class roam_clock {
  public:
    // Waits the given number of seconds (nothing for 0 or less). A
    // termination request cuts the wait short.
    virtual void sleep_seconds(int32_t seconds) = 0;
    // Wall-clock seconds since the epoch, for the status files.
    virtual int64_t wall_seconds() { return 0; }

  protected:
    ~roam_clock() = default;
};

class roam_marker {
  public:
    // True when the roaming marker exists, whatever kind of file it is.
    virtual bool present() = 0;

  protected:
    ~roam_marker() = default;
};

struct station_slot;
struct roam_state;

// Told what a station's cycle has seen and done so far: before each of the
// cycle's waits (so that the first result shows at once, not after the
// cycle's waits) and once the cycle has ended.
class roam_status {
  public:
    virtual void cycle_status(int index, const station_slot &slot, const roam_state &state) = 0;

  protected:
    ~roam_status() = default;
};

// The seams one cycle uses; none is owned. status may be null.
struct roam_io {
    roam_link *link;
    roam_commands *commands;
    roam_clock *clock;
    roam_marker *marker;
    roam_status *status;
};
