// The agent's counters since start, answered by the bus method "stats".
// Each is a plain increment where its event happens: no system call and no
// lock (everything runs in the one event loop).
#pragma once

#include <cstdint>

struct agent_stats {
    // Messages from the broker, by topic.
    uint64_t received_upload;
    uint64_t received_rpc_rsp;
    uint64_t received_offline;
    uint64_t received_other;
    uint64_t received_empty; // dropped: no payload (any topic)
    // Sent again by the broker after a reconnect, already queued or handed
    // to a worker on the last connection: dropped.
    uint64_t received_resent;

    // Workers: processes whose program ran, and those that could not be
    // started, by cause (messages lost to a full wait queue: see
    // workers_queue_drops()). A worker whose program could not be executed ends
    // with 127 and is counted among the non-zero exits as well.
    uint64_t workers_started;
    uint64_t workers_failed_pipe;
    uint64_t workers_failed_fork; // fork failed, or no memory for the record
    uint64_t workers_failed_exec;
    uint64_t envelopes_too_large;
    uint64_t envelopes_failed; // no memory for the envelope
    uint64_t workers_exit_zero;
    uint64_t workers_exit_nonzero;
    uint64_t workers_signalled;
    uint32_t workers_running_max; // running now: workers_running()
    uint32_t queue_max;           // waiting now: workers_waiting()
    uint32_t outbox_bytes_max;    // worker lines waiting for the window
    uint32_t publish_window;      // the broker's Receive Maximum, at most 64

    // Publications (worker lines, "pub" and "pub_group") the broker
    // acknowledged, those it or the library refused, those sent again after
    // a reconnect, and worker lines dropped as too long.
    uint64_t published;
    uint64_t publish_refused;
    uint64_t publish_resent;
    // Sent, not acknowledged, on a connection ended for a fresh window
    // (the broker had them before the DISCONNECT).
    uint64_t publish_unconfirmed;
    uint64_t lines_too_long;
    // "pub" and "pub_group" calls refused: no room among the bus
    // publications waiting for the publish window.
    uint64_t pub_refused;

    // The MQTT session (the bus keeper counts its own reconnections).
    uint64_t connections_accepted;
    uint64_t connections_lost; // an accepted connection lost or refused
    uint64_t mqtt_v5_refused;  // connects refused for MQTT v5, then made with 3.1.1
    // Connections ended for a fresh publish window (not counted as lost).
    uint64_t connections_renewed;
    int64_t connected_since; // monotonic seconds while connected, else -1
};

extern agent_stats stats;

// Monotonic seconds, for connected_since.
int64_t stats_now_seconds();
