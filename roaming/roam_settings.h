// The per-station settings of the UCI package "wireless" with their
// defaults and conversions.
#pragma once

#include "roam_state.h"
#include "uci_option.h"

// The reader is read_uci_option in the daemon, a fake in the unit tests.

// Reads the settings of station index (0 or 1) from its section in the
// station's order of reads: its roam_freq and roam_rssi into slot, the
// rest into settings. Missing options take their defaults; each value is
// logged at level 4 once known (roam_freq only when found).
void read_station_settings(option_reader read, int index, station_slot &slot,
                           roam_settings &settings);
