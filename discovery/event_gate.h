// One discovery event process at a time. A burst of changing announcements
// would otherwise start one process per datagram, as fast as a peer can send
// them; the scripts behind the event only need the latest controller, so
// while one event runs, newer ones wait in a single slot and each replaces
// the one before it (coalesced).
#pragma once

#include "profile.h"

#include <cstdint>

struct event_gate {
    bool running = false; // an event process has been started and not ended
    bool pending = false; // next holds an event to raise when it ends
    ac_profile next;
    uint32_t coalesced = 0; // pending events replaced by a newer one
};

// Offers the event with these values (texts of at most record_text_max
// characters). Gives true when the caller starts it now (nothing runs; the
// gate then counts it as running); otherwise keeps it as the pending one.
bool event_gate_offer(event_gate &g, const char *mac, const char *ip, const char *proto,
                      int32_t port);

// The running event process has ended, or could not be started. Gives true
// and fills *out when the pending event is to start now (the gate counts it
// as running), false when nothing waits.
bool event_gate_ended(event_gate &g, ac_profile *out);
