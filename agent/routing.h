// Routing of every received MQTT message: offline notices and workers.
#pragma once

#include <cstddef>

struct mosquitto;
struct mosquitto_message;

// The library's message callback: offline notices remove a client, every
// other message goes to a new worker with its envelope, unless the envelope
// is too long to be passed to a program (logged at level 0 with the topic
// and the envelope's size).
void on_message(struct mosquitto *mosq, void *obj, const struct mosquitto_message *message);

// Makes the envelope of a message, {"topic", "payload"} in json-c's default
// text form, and hands its text to use; the text lives only during that
// call; length is its length without the terminating zero. payload is read
// up to its first zero byte. Gives 0, or -1 after logging why no envelope
// could be made.
using envelope_user = void (*)(const char *text, size_t length, void *context);
int make_envelope(const char *topic, const char *payload, envelope_user use, void *context);

// The longest envelope a worker can be given: one argument of a program
// holds at most 32 pages with its terminating zero (the kernel's
// MAX_ARG_STRLEN: 131,072 bytes with pages of 4 KiB); execv fails beyond.
size_t envelope_max();
