// The agent's own hotplug events, raised when the MQTT session changes.
#pragma once

// Starts /sbin/hotplug-call for the subsystem tavac with ACTION set to
// action ("online" or "offline"); never waits for it.
void raise_agent_event(const char *action);
