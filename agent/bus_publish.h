// Publications of the bus methods "pub" and "pub_group". They share the
// publish window with worker lines and wait for it in an outbox of their
// own (BUS_OUTBOX_MAX_BYTES, flow_control.h), oldest first.
#pragma once

// Publishes message (length bytes) to topic now when nothing of the bus
// waits and the window is open, else puts it behind the waiting ones (also
// while the session is down: they go out after the next accepted
// connection). 0 when it went out or waits; -1 when the outbox has no room
// for it: nothing is kept, and the call is counted in "pub_refused".
int bus_publish(const char *topic, const char *message, int length);

// Bus publications waiting for the window, and their bytes.
int bus_publications_waiting();

// Publishes the oldest waiting bus publication, if any; whether there was
// one. The caller checks the window.
bool bus_publish_next();
