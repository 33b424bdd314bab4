// The agent's one MQTT session with the controller's broker, driven from the
// event loop.
#pragma once

enum broker_state_value { BROKER_DISCONNECTED = 0, BROKER_CONNECTED = 1, BROKER_CONNECTING = 2 };

// Creates the client, connects and arms the timer. 0, or -1 when no client
// could be set up (the agent then runs without MQTT).
int broker_start(const char *host, int port, const char *client_id);

// After SIGTERM: takes no more messages and runs the loop until the running
// workers have ended, their lines are published and acknowledged, or
// limit_ms have passed (or a second SIGTERM came); logs at level 1 what
// could not finish.
void broker_drain(int limit_ms);

// Disconnects and releases everything; logs "stop tavac" when a client exists.
void broker_stop();

// Publishes with QoS 1, not retained, and keeps a copy until the broker
// acknowledges it (sent again after a reconnect until then). -1 while not
// connected (callers ask publish_window_has_room first), else 0 or the
// library's refusal (counted and logged; the publication is gone).
int mqtt_publish(const char *topic, const void *payload, int length);

// Whether a publication may go out now: the session is connected, what the
// last connection left unacknowledged has gone out again, and the publish
// window (the broker's Receive Maximum) has room.
bool publish_window_has_room();

// Called when the wait queue has room again or held worker output went on:
// a paused read of the broker socket resumes from the loop when it may.
void broker_read_room_changed();

int broker_state();
const char *broker_host();
int broker_port();
