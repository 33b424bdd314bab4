// Messages the broker hands the agent again after a reconnect. With a kept
// session (MQTT v5 session expiry) the broker sends once more every QoS 1
// message whose acknowledgement it had not received when the connection
// ended. The library acknowledges a message as it reads it, and the session
// writes that acknowledgement at the end of the loop turn, so a connection
// lost in between leaves a message the agent has queued or started a worker
// for that the broker still counts as in flight. The broker keeps at most
// the agent's Receive Maximum (its worker limit) of them in flight, and
// sends them again first
// on the new connection, under the same packet id (marked as duplicates,
// which the library does not pass on). So the last few messages read on a
// connection are kept, by packet id and a hash of topic and payload, and
// the first ones of the next connection that match them are resends.
#pragma once

#include "flow_control.h"

#include <cstddef>
#include <cstdint>

class resend_filter {
  public:
    // How many of the last messages read are kept: the most the broker can
    // have had in flight when the connection ended (the largest Receive
    // Maximum the agent asks for).
    static constexpr int KEPT = MAX_WORKERS_LIMIT;

    // A connection was accepted; session_present: the broker kept the
    // session of the last one, so its unacknowledged messages come again.
    void connection_accepted(bool session_present);

    // Whether a message read now is a resend of one read on the last
    // connection (and then already queued or handed to a worker). Every
    // other message is kept as read on this connection.
    bool is_resend(int packet_id, const char *topic, const void *payload, size_t length);

  private:
    struct seen {
        int packet_id;
        uint64_t hash;
        bool used;
    };
    static uint64_t hash_of(const char *topic, const void *payload, size_t length);

    seen current_[KEPT] = {};  // read on this connection, newest at next_
    seen previous_[KEPT] = {}; // read on the last one; cleared once a new message comes
    bool previous_any_ = false;
    int next_ = 0;
};
