// The work of the daemon's timer, without the timer: which stations there
// are, and one tick's settings and cycles for both of them.
#pragma once

#include "roam_io.h"
#include "roam_settings.h"
#include "roam_state.h"

// Reads "ifname" of "sta0" and "sta1" into the slots and marks a station
// present when its section has one. Start-up only.
void find_stations(roam_state &state, option_reader read);

// Station 0, then station 1, each only when present: skip it when
// "disabled" begins with "1"; log the radio's "tavarq"; read the settings
// and the ifname afresh; run its cycle; after the first cycle of the run,
// give its supplicant the BSS expiration age once.
void tick_stations(roam_state &state, roam_io &io, option_reader read);
