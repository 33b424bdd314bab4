// How much the agent takes on at once: workers in flight, messages waiting
// for a worker, QoS 1 publications awaiting their acknowledgement, and what
// one socket event may read. Plain decisions, so that tests drive them
// directly; the session (broker.cpp) and the workers (worker.cpp) act on
// them.
#pragma once

#include <cstddef>
#include <cstdint>

// Workers in flight. Measured with bursts of 3,000 messages and a shell
// worker through the package's broker on the host: 4 to 128 in flight gave
// the same throughput (400 to 700 messages a second, set by the broker's
// one message in flight, then max_inflight_messages 1 and now the Receive
// Maximum, not by the workers) and peak memory from 76 to
// 112 KiB above idle. 32 keeps that margin for workers that wait on
// something other than the processor (a bus call, another service), while
// every worker costs a descriptor, a process and a line buffer (8 KiB).
// TAVAC_MAX_WORKERS overrides it within 1..MAX_WORKERS_LIMIT; the limit
// keeps the agent's descriptors (one pipe per worker) well under the 1,024
// a service gets by default.
constexpr int DEFAULT_MAX_WORKERS = 32;
constexpr int MAX_WORKERS_LIMIT = 256;

// The wait queue of messages that found every worker busy, oldest first.
// The broker keeps the messages that do not fit (its own queue, 100,000
// messages in the package's settings), so this one only has to bridge the
// time between a worker's end and the next read: 512 small messages take
// about 50 KiB. The byte limit counts each message's text and record and
// holds a few large messages.
constexpr int QUEUE_MAX_MESSAGES = 512;
constexpr size_t QUEUE_MAX_BYTES = 256 * 1024;

// QoS 1 publications sent and not yet acknowledged, above which worker
// lines wait in the outbox (each publication the library keeps in memory
// until its PUBACK arrives). 64 keeps a round trip to a broker on the same
// device busy and holds at most 64 lines of 8 KiB.
constexpr int PUBLISH_WINDOW = 64;

// Worker lines that wait for the publish window (outbox.h), in bytes with
// their records. A worker that prints a few lines and ends leaves them
// there and frees its slot at once, so that the acknowledgements, which
// arrive only by reading, never wait for a slot. Per worker 16 KiB, two of
// the longest lines (8 KiB): past it the worker's pipe is not read until
// its lines have gone, and it blocks in its own write. In all 256 KiB:
// sixteen workers at their bound, or about 2,500 short replies. Measured
// with bursts of 5,000 messages: at most 1 KiB with one message in flight
// (then max_inflight_messages 1, now the Receive Maximum); 123 KiB against
// a 3.1.1 session with mosquitto's stock settings, which send far ahead of
// their acknowledgements (up to the 1,000 messages the broker queues for a
// client).
constexpr size_t OUTBOX_MAX_BYTES = 256 * 1024;
constexpr size_t OUTBOX_WORKER_MAX_BYTES = 16 * 1024;

// Publications of the bus methods "pub" and "pub_group" that wait for the
// publish window, in bytes with their records: a share of their own beside
// the workers' outbox, so that bus calls and worker lines cannot crowd each
// other out, and so that no number of bus calls adds to what the broker has
// unacknowledged beyond the window (the read gate's bound depends on it).
// The same 256 KiB as the workers' outbox: about 2,000 calls with short
// messages waiting at once, one to each device of a large controller, while
// a caller that waits for each answer never waits here for long (the window
// drains at the broker's pace, thousands a second). A call that finds no
// room is refused (UBUS_STATUS_NO_MEMORY) and counted ("pub_refused").
constexpr size_t BUS_OUTBOX_MAX_BYTES = 256 * 1024;

// One socket event reads at most this many messages, then pipes, exits,
// timers and bus calls get their turn before the session reads on.
constexpr int MESSAGES_PER_EVENT = 16;

// Workers started per turn of the loop. Each start waits until the new
// process has executed (about 0.3 ms on the host, more on the device and
// under load), so two keep a turn short; the session reads its next message
// between them.
constexpr int SPAWNS_PER_TURN = 2;

// One read event of a worker's pipe reads at most this many buffers.
constexpr int PIPE_READS_PER_EVENT = 4;

// While reading from the broker is paused, one read is made after this long
// without one. The library ends a session that has not read anything for
// twice the keepalive (30 s): it pings after 30 s of silence and gives up
// when the answer, which lies behind the unread messages, has not been read
// 30 s later. A read every 20 s keeps the session whatever the workers do.
constexpr int KEEPALIVE_READ_MS = 20000;

// Worker lines have waited this long for an acknowledgement while reading
// was paused: the acknowledgements lie behind more messages than the wait
// queue has room for. That happens with an MQTT 3.1.1 broker that sends
// ahead of its in-flight limit (mosquitto 2.0 does with any limit above 1
// once the client acknowledges during a burst), or when every slot is held
// by a worker that prints without end. The agent then reads on past the gate
// (see reading_past_gate_ends), and a message that finds the queue full is
// lost ("wait queue full", counted): waiting would stall the agent for
// good, since the broker sends nothing else before the acknowledgements.
// With MQTT v5 (RECEIVE_MAXIMUM) such a read brings at most one message.
constexpr int ACKS_OVERDUE_MS = 2000;

// The Receive Maximum the session asks of an MQTT v5 broker: the QoS 1
// messages the broker may send the agent ahead of their acknowledgements.
// The acknowledgements of the agent's own publications then lie behind at
// most this many messages, so a read gate that keeps room for them can
// always read through to them, however far ahead a burst is queued at the
// broker and whatever the broker's own in-flight setting. 1, because that
// is what the wait queue's byte bound always holds: the gate keeps half of
// QUEUE_MAX_BYTES free (a quarter while output waits), and one message may
// be an envelope of up to 128 KiB. A larger value would gain little: the
// library acknowledges a message while reading it and the session writes
// the acknowledgement at the end of the same loop turn, so the next message
// is on its way while the worker starts (measured on the host: a burst of
// 10,000 messages through mosquitto 2.0.11 with the package's settings,
// which leave its 20 in flight, at 1,024 descriptors: all 20,000 replies
// 2.2 s after the first message, none dropped, 100 KiB of memory above
// idle). mosquitto keeps to this limit, where it does not keep to its own
// max_inflight_messages above 1.
constexpr int RECEIVE_MAXIMUM = 1;

// What the session knows when it decides whether to read from the broker.
struct read_gate {
    int queued;          // messages in the wait queue
    size_t queued_bytes; // and their bytes
    int unacked;         // publications awaiting their PUBACK
    bool output_held;    // worker lines or bus publications wait for the publish window
    bool acks_overdue;   // for ACKS_OVERDUE_MS, while reading was paused
    // The broker's limit on messages sent ahead of their acknowledgements
    // (RECEIVE_MAXIMUM with MQTT v5); 0 when it keeps to none of the
    // agent's (MQTT 3.1.1).
    int receive_maximum;
};

// Whether one more mosquitto_loop_read call may be made. With a Receive
// Maximum a read brings at most that many messages before the session
// writes their acknowledgements, so the wait queue must have room for that
// many. Without one (MQTT 3.1.1), one call reads as many packets as the
// session has QoS messages in flight, plus one, and the queue must have room
// for that many messages; that is at most PUBLISH_WINDOW + 1, since every
// publication waits for the window. While no output waits, a further
// PUBLISH_WINDOW messages are kept free: when output does wait for
// acknowledgements, which arrive only by reading, the session reads on into
// that reserve instead of stalling every worker. Overdue acknowledgements
// are read whatever the queue holds.
bool broker_read_allowed(const read_gate &gate);

// Whether the acknowledgements that worker output waits for are overdue:
// lines wait, and none has come for ACKS_OVERDUE_MS since the later of the
// last one and the moment reading paused.
inline bool acks_overdue(bool output_held, int64_t now_ms, int64_t since_ms) {
    return output_held && now_ms - since_ms >= ACKS_OVERDUE_MS;
}

// Whether reading past the gate ends after a read that brought messages
// and acknowledgements: once a read brings some messages and no more of
// them than acknowledgements, the broker keeps to a small number in
// flight, and waiting for the queue to drain loses less than reading on.
inline bool reading_past_gate_ends(int messages, int acks) {
    return messages > 0 && acks >= messages;
}

// What the session keeps between its read decisions while the gate is
// closed: since when it has been, and whether it reads past the gate.
struct read_pause {
    int64_t since_ms = -1; // -1 while the gate lets reads through
    bool past_gate = false;
};

// The session's decision on one more read at now_ms: broker_read_allowed,
// and while that refuses, reading past the gate once the acknowledgements
// are overdue (the later of the pause's start and last_ack_ms counts), and
// on from then, across events and loop turns, until the gate opens or
// reading_past_gate_ends clears pause->past_gate. Keeps pause up to date.
bool read_decision(read_gate gate, int64_t now_ms, int64_t last_ack_ms, read_pause *pause);

// Whether a paused session is due its keepalive read.
inline bool keepalive_read_due(int64_t now_ms, int64_t last_read_ms) {
    return now_ms - last_read_ms >= KEEPALIVE_READ_MS;
}

// What the service timer reads, at now_ms, of a session whose reading
// waits (its socket has more): a read as usual when the gate lets one
// through (read_allowed, from read_decision), else a keepalive read of one
// library call once KEEPALIVE_READ_MS have passed since the last read of
// either kind, else nothing.
enum class timer_read { none, gated, keepalive };
inline timer_read timer_read_now(bool read_allowed, int64_t now_ms, int64_t last_read_ms) {
    if (read_allowed)
        return timer_read::gated;
    return keepalive_read_due(now_ms, last_read_ms) ? timer_read::keepalive : timer_read::none;
}

// Whether a worker line may be published now.
inline bool publish_window_open(int unacked) {
    return unacked < PUBLISH_WINDOW;
}

// TAVAC_MAX_WORKERS's value (null when unset) as a limit: DEFAULT_MAX_WORKERS
// when unset, the number when it is a decimal number in 1..MAX_WORKERS_LIMIT,
// else DEFAULT_MAX_WORKERS after logging "TAVAC_MAX_WORKERS <value> refused"
// at level 1.
int max_workers_from(const char *value);

// Reads TAVAC_MAX_WORKERS from the environment.
int max_workers_from_environment();
