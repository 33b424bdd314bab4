// The hotplug event of the subsystem tavdis: a controller was found or has
// changed.
#pragma once

#include <cstdint>

// How long an event process may run before its process group is killed
// (SIGKILL), the kill printed on standard output and counted. The
// dispatcher's scripts are meant to be short: they act on the event and
// return, and start anything lasting in the background. 30 s is several
// times what a script that reconfigures and restarts a service takes, and
// bounds how long a script that never ends holds back the next event.
constexpr int event_time_limit_s = 30;

// Raises the event with these values (texts of at most record_text_max
// characters): a process that sets MAC, IP, PORT ("%d") and PROTO (each text
// only when given, over any inherited value) and replaces itself with
// /sbin/hotplug-call "tavdis", holding descriptors 0, 1 and 2 only, in a
// process group of its own; it exits 127 when that cannot start. The daemon
// never waits for it; the event loop reaps it, and kills its process group
// once it has run for event_time_limit_s. At most one event process exists at a time: an event
// raised while one runs is raised when that one has ended, and a later one raised meanwhile
// replaces it. A failed fork prints "hotplug fork failed!" on standard output and that event is
// lost.
void raise_discovery_event(const char *mac, const char *ip, const char *proto, int32_t port);

// Events that a newer one replaced before they could start.
uint32_t discovery_events_coalesced();

// Whether an event process runs now; *started is when it started
// (CLOCK_MONOTONIC seconds). A script that never ends holds every later
// event back: this shows it.
bool discovery_event_running(int64_t *started);
