// Routing of every received MQTT message: offline notices and workers.
#pragma once

struct mosquitto;
struct mosquitto_message;

// The library's message callback: offline notices remove a client, every
// other message goes to a new worker with its envelope.
void on_message(struct mosquitto *mosq, void *obj, const struct mosquitto_message *message);

// Makes the envelope of a message, {"topic", "payload"} in json-c's default
// text form, and hands its text to use; the text lives only during that
// call. payload is read up to its first zero byte. Gives 0, or -1 after
// logging why no envelope could be made.
using envelope_user = void (*)(const char *text, void *context);
int make_envelope(const char *topic, const char *payload, envelope_user use, void *context);
