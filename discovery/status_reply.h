// The reply of the bus method "status": what an operator reads to find out
// why a device has no controller, or why a controller answers nobody.
#pragma once

#include "ubox.h"

#include <cstdint>

// Fills b (initialised by the caller) with the mode and interface, the
// stored controller profile and its age (now_s - the time it was stored, in
// CLOCK_MONOTONIC seconds) or "controller": "none", the counters, and
// whether an event process runs and for how long.
void put_status(struct blob_buf *b, int64_t now_s);

// CLOCK_MONOTONIC in whole seconds.
int64_t monotonic_seconds();
