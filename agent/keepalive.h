// The MQTT keepalive of a connected session, kept by the session itself:
// the library's own keepalive needs the broker's answer to its ping read,
// and that answer may wait behind messages the agent does not take yet. The
// session writes its ping between the library's packets and takes any data
// that arrives after it as the answer (the kernel counts the bytes received,
// read or not). Plain decisions on times the caller gives.
#pragma once

#include <cstdint>

enum class keepalive_step {
    none,
    ping,     // nothing written for half the keepalive: send a ping
    answered, // data came after the ping
    dead,     // nothing came for a whole keepalive after the ping
};

// now_ms, last_write_ms (the last packet written), ping_sent_ms (-1: no
// ping outstanding) on one clock; data_since_ping: whether bytes have
// arrived since the ping was written.
keepalive_step keepalive_next(int64_t now_ms, int64_t last_write_ms, int64_t ping_sent_ms,
                              bool data_since_ping, int keepalive_ms);
