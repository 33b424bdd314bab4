// The agent's one MQTT session with the controller's broker, driven from the
// event loop.
#pragma once

enum broker_state_value { BROKER_DISCONNECTED = 0, BROKER_CONNECTED = 1, BROKER_CONNECTING = 2 };

// Creates the client, connects and arms the timer. 0, or -1 when no client
// could be set up (the agent then runs without MQTT).
int broker_start(const char *host, int port, const char *client_id);

// Disconnects and releases everything; logs "stop tavac" when a client exists.
void broker_stop();

// Publishes with QoS 1, not retained. -1 without a client, else the library's
// result.
int mqtt_publish(const char *topic, const void *payload, int length);

// QoS 1 publications of the current client sent and not yet acknowledged.
int publications_unacked();

// Whether a publication may go out now: the publish window has room, or the
// session is down (a publication then fails at once, so nothing waits).
bool publish_window_has_room();

// Called when the wait queue has room again or held worker output went on:
// a paused read of the broker socket resumes from the loop when it may.
void broker_read_room_changed();

int broker_state();
const char *broker_host();
int broker_port();
