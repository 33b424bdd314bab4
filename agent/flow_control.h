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
// the same throughput on a broker one loopback hop away, and peak memory from
// 76 to 112 KiB above idle. 32 keeps that margin for workers that wait on
// something other than the processor (a bus call, another service), and is
// the session's Receive Maximum: with the broker 25 ms away, 32 messages per
// 50 ms round trip are 640 a second. Every worker costs a descriptor, a
// process and a line buffer (8 KiB). TAVAC_MAX_WORKERS overrides it within
// 1..MAX_WORKERS_LIMIT; the limit keeps the agent's descriptors (one pipe per
// worker) well under the 1,024 a service gets by default.
constexpr int DEFAULT_MAX_WORKERS = 32;
constexpr int MAX_WORKERS_LIMIT = 256;

// Messages read from the broker beyond the free worker slots, so that the
// next one is at hand when a worker ends instead of one round trip away.
// The library acknowledges a message as it reads it: what waits here is
// lost if the agent is killed, so the number stays small.
constexpr int READ_AHEAD_MESSAGES = 4;

// The wait queue of messages that were read and wait for a worker, oldest
// first. It holds at most the read-ahead, and the messages read through to
// an acknowledgement (see take_gate): at most the Receive Maximum (the
// worker limit) beyond the limit and the read-ahead, 2 x 256 + 4 with the
// largest limit. The byte limit counts
// each message's text and record and holds a few large messages.
constexpr int QUEUE_MAX_MESSAGES = 2 * MAX_WORKERS_LIMIT + READ_AHEAD_MESSAGES;
constexpr size_t QUEUE_MAX_BYTES = 256 * 1024;

// QoS 1 publications sent and not yet acknowledged: the broker's Receive
// Maximum from its CONNACK (mosquitto advertises its max_inflight_messages,
// 20 by default), at most this many. Each is kept by the agent until its
// acknowledgement, to be sent again after a reconnect; 64 lines of up to
// 8 KiB.
constexpr int PUBLISH_WINDOW_MAX = 64;

// The bytes of the copies kept of unacknowledged publications: a window of
// large bus publications stops here (one is always let through).
constexpr size_t INFLIGHT_MAX_BYTES = 512 * 1024;

// Worker lines that wait for the publish window (outbox.h), in bytes with
// their records. A worker that prints a few lines and ends leaves them
// there and frees its slot at once. Per worker 16 KiB, two of the longest
// lines (8 KiB): past it the worker's pipe is not read until its lines have
// gone, and it blocks in its own write. In all 1 MiB: a broker that takes
// one publication at a time (max_inflight_messages 1) while workers print
// two lines per message makes the agent hold one line per message of a
// burst (every acknowledgement it waits for lies behind the next message,
// which it must read to reach it): measured with 5,000 messages of two
// short replies, at most 555 to 637 KiB waited.
// While the session is down, lines wait here too.
constexpr size_t OUTBOX_MAX_BYTES = 1024 * 1024;
constexpr size_t OUTBOX_WORKER_MAX_BYTES = 16 * 1024;

// Publications of the bus methods "pub" and "pub_group" that wait for the
// publish window (or for the session, while it is down), in bytes with
// their records: a share of their own beside the workers' outbox, so that
// bus calls and worker lines cannot crowd each other out. 256 KiB: about
// 2,000 calls with short messages waiting at once, one to each device of a
// large controller. A call that finds no room is refused
// (UBUS_STATUS_NO_MEMORY) and counted ("pub_refused").
constexpr size_t BUS_OUTBOX_MAX_BYTES = 256 * 1024;

// One socket event reads at most this many packets, then pipes, exits,
// timers and bus calls get their turn before the session reads on.
constexpr int PACKETS_PER_EVENT = 32;

// Workers started per turn of the loop. Each start waits until the new
// process has executed (about 0.3 ms on the host, more on the device and
// under load), so two keep a turn short; the session reads its next message
// between them.
constexpr int SPAWNS_PER_TURN = 2;

// One read event of a worker's pipe reads at most this many buffers.
constexpr int PIPE_READS_PER_EVENT = 4;

// After SIGTERM: running workers, their lines and the acknowledgements of
// those lines get this long, from the signal, before the agent disconnects.
// procd sends SIGKILL 5 s after SIGTERM.
constexpr int STOP_DRAIN_MS = 4000;

// What the session knows when the next packet from the broker is a message.
struct take_gate {
    int running;         // workers started and not released
    int waiting;         // messages in the wait queue
    int limit;           // workers in flight at most
    bool acks_awaited;   // output waits for the window, publications unacknowledged
    int receive_maximum; // messages the broker may send ahead (the Receive Maximum)
    bool stopping;       // SIGTERM: no new work
};

// Whether the message at the head of the socket may be read (and so
// acknowledged) now: while the workers and the read-ahead have room; and,
// when the agent's own publications wait for acknowledgements that lie
// behind it, up to the Receive Maximum beyond that (at most that many
// messages can lie before any acknowledgement). Never once stopping: each
// message read then would be one more to finish before the disconnect (the
// stop sends what waits on a new connection instead, broker.cpp).
bool may_take_message(const take_gate &gate);

// The Receive Maximum to ask for: the worker limit, or the broker's own
// publish window (its Receive Maximum, 0 while not known) when that is
// smaller.
inline int receive_maximum_for(int limit, int broker_window) {
    return broker_window > 0 && broker_window < limit ? broker_window : limit;
}

// Whether a publication may go out now.
inline bool publish_window_open(int unacked, int window) {
    return unacked < window;
}

// TAVAC_MAX_WORKERS's value (null when unset) as a limit: DEFAULT_MAX_WORKERS
// when unset, the number when it is a decimal number in 1..MAX_WORKERS_LIMIT,
// else DEFAULT_MAX_WORKERS after logging "TAVAC_MAX_WORKERS <value> refused"
// at level 1.
int max_workers_from(const char *value);

// Reads TAVAC_MAX_WORKERS from the environment.
int max_workers_from_environment();
