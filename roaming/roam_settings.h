// The per-station settings of the UCI package "wireless" with their
// defaults and conversions.
#pragma once

#include "roam_state.h"

#include <cstddef>

// Reads one option of a section as text into dest (size bytes). Gives 0
// when found, -1 when missing (dest is then left as it was). The daemon
// passes read_uci_option; unit tests a fake.
using option_reader = int (*)(const char *package, const char *section, const char *option,
                              char *dest, size_t size);

// Reads the settings of station index (0 or 1) from its section in the
// station's order of reads: its roam_freq and roam_rssi into slot, the
// rest into settings. Missing options take their defaults; each value is
// logged at level 4 once known (roam_freq only when found).
void read_station_settings(option_reader read, int index, station_slot &slot,
                           roam_settings &settings);
