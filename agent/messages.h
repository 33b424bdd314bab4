// Routing of every received MQTT message, and the agent's hotplug events.
#pragma once

struct mosquitto;
struct mosquitto_message;

// The library's message callback: offline notices remove a client, every
// other message goes to a new worker with its envelope.
void on_message(struct mosquitto *mosq, void *obj, const struct mosquitto_message *message);

// Starts /sbin/hotplug-call for the subsystem tavac with ACTION set to
// action ("online" or "offline"); never waits for it.
void raise_agent_event(const char *action);
