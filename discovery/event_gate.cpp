#include "event_gate.h"

bool event_gate_offer(event_gate &g, const char *mac, const char *ip, const char *proto,
                      int32_t port) {
    if (!g.running) {
        g.running = true;
        return true;
    }
    if (g.pending)
        ++g.coalesced;
    profile_store(&g.next, mac, ip, proto, port);
    g.pending = true;
    return false;
}

bool event_gate_ended(event_gate &g, ac_profile *out) {
    g.running = g.pending;
    if (!g.pending)
        return false;
    *out = g.next;
    g.pending = false;
    return true;
}
