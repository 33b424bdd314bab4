// Client mode's memory of its controller: the first accepted announcement,
// kept for the whole run, and the search state.
#pragma once

#include "record.h"

#include <cstdint>

struct ac_profile {
    char ip[64];
    char mac[64];
    char proto[64];
    int32_t port;
};
static_assert(sizeof(ac_profile::ip) == record_text_max + 1, "a kept text and its terminator");

// Fills *p with the four values; a text longer than a field keeps what fits.
void profile_store(ac_profile *p, const char *mac, const char *ip, const char *proto, int32_t port);

// The stored controller profile; written once, when g_request_status goes
// from 0 to 1.
extern ac_profile g_ac_profile;
// 0 while searching, 1 from the first accepted announcement on.
extern int32_t g_request_status;

// Takes the four values of an accepted record (texts of at most
// record_text_max characters). The first one becomes the profile and ends
// the search. Gives true when the discovery event is to be raised: for the
// first one, and for every later one that differs from the profile in any
// value (texts byte for byte, the port as a number); the profile keeps the
// first controller's values.
// Whether profile_take would give true for these values, without taking
// them.
bool profile_differs(const char *mac, const char *ip, const char *proto, int32_t port);

bool profile_take(const char *mac, const char *ip, const char *proto, int32_t port);

// Client mode's request timer: the first request this long after the bus
// connection is made, then request_period_ms() after each one.
constexpr int request_first_ms = 5000;

// 5000 ms while searching, 30000 ms once a controller is found.
int request_period_ms();
