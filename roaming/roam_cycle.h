// One roaming cycle of one station: checks the association, collects the
// candidate frequencies, makes the station's first scan, reads the signal,
// switches the three signal LEDs and, on a weak signal, asks the supplicant
// for a scan limited to the candidates and watches for a move.
#pragma once

#include "roam_io.h"
#include "roam_state.h"

#include <cstdint>

// The marker file that tells the daemon a move is already under way.
extern const char *const kRoamMarker;

// Runs the cycle for station index (0 or 1) on ifname with the roam
// threshold in dBm, with the settings in state.settings. Acts on the
// station's slot and the shared roaming state in state; ends every path
// with io.link->finish(). Prints "error" on standard output when the
// interface has no wireless backend.
void roam_cycle(roam_state &state, roam_io &io, const char *ifname, int32_t threshold, int index);
