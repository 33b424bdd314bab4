// The daemon's one timer and what it drives.
#pragma once

#include "roam_io.h"
#include "roam_settings.h"
#include "roam_state.h"
#include "ubox.h"

// Everything the timer handler needs, in one standard-layout holder so the
// handler finds it from the timer with container_of.
struct roam_daemon {
    uloop_timeout roam_timer = {};
    roam_state state;
    roam_io io = {};
    option_reader read = nullptr;
};

// Decides which stations are present and arms roam_timer for 2000 ms, with
// roam_tick as its handler. io and read must be set, and uloop initialised.
void roam_start(roam_daemon &daemon);

// The timer handler: both stations' settings and cycles, then the timer is
// re-armed for 3000 ms.
void roam_tick(uloop_timeout *timer);
