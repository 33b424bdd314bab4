// The hotplug event of the subsystem tavdis: a controller was found or has
// changed.
#pragma once

#include <cstdint>

// Forks a process that sets MAC, IP, PORT ("%d") and PROTO (each text only
// when given, over any inherited value) and replaces itself with
// /sbin/hotplug-call "tavdis"; it exits 127 when that cannot start. The
// daemon never waits for it (the event loop reaps it). A failed fork prints
// "hotplug fork failed!" on standard output and the event is lost.
void raise_discovery_event(const char *mac, const char *ip, const char *proto, int32_t port);
