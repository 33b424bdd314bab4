// Flow control as plain code: the wait queue at its bounds, when the session
// may read from the broker, when a paused session reads to keep itself, the
// worker limit setting, and worker lines waiting for the publish window in
// the outbox, at its bounds.
#include "broker_states.h"
#include "flow_control.h"
#include "log.h"
#include "outbox.h"
#include "stats.h"
#include "stderr_capture.h"
#include "wait_queue.h"
#include "worker_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WaitQueue, KeepsArrivalOrder) {
    wait_queue q(8, 4096);
    for (const char *text : {"a", "bb", "ccc"})
        ASSERT_TRUE(q.push(text));
    EXPECT_EQ(q.count(), 3);
    std::vector<std::string> out;
    while (!q.empty()) {
        out.emplace_back(q.front());
        q.pop();
    }
    EXPECT_EQ(out, (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(q.front(), nullptr);
    q.pop(); // nothing to release
    EXPECT_EQ(q.count(), 0);
}

TEST(WaitQueue, RefusesTheMessageBeyondItsCount) {
    wait_queue q(3, 1 << 20);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(q.push("m"));
    EXPECT_FALSE(q.push("m"));
    EXPECT_EQ(q.count(), 3);
    q.pop();
    EXPECT_TRUE(q.push("m"));
}

TEST(WaitQueue, RefusesTheByteBeyondItsSize) {
    const std::string text(100, 'x');
    const size_t one = wait_queue::cost(text.size());
    // Exactly two fit; a third, or a second one byte longer, does not.
    wait_queue q(100, 2 * one);
    ASSERT_TRUE(q.push(text.c_str()));
    EXPECT_FALSE(q.push((text + "y").c_str()));
    ASSERT_TRUE(q.push(text.c_str()));
    EXPECT_EQ(q.bytes(), 2 * one);
    EXPECT_FALSE(q.push(""));
    q.pop();
    EXPECT_EQ(q.bytes(), one);
    EXPECT_TRUE(q.push(text.c_str()));
    // A text larger than the whole queue never fits.
    wait_queue small(100, one - 1);
    EXPECT_FALSE(small.push(text.c_str()));
    EXPECT_EQ(small.bytes(), 0u);
}

struct read_case {
    const char *name;
    read_gate gate;
    bool allowed;
};

// MQTT 3.1.1: the broker keeps to no limit of the agent's.
TEST(BrokerRead, RoomForWhatOneReadBrings) {
    const int q = QUEUE_MAX_MESSAGES;
    const int w = PUBLISH_WINDOW;
    const size_t half = QUEUE_MAX_BYTES / 2;
    const read_case cases[] = {
        {"empty queue", {0, 0, 0, false, false, 0}, true},
        // Without waiting output, one message plus the reserve must fit.
        {"last room with the reserve", {q - 1 - w, 0, 0, false, false, 0}, true},
        {"reserve would be used", {q - w, 0, 0, false, false, 0}, false},
        // Each publication in flight is one more packet a read may bring.
        {"in flight take room", {q - 1 - w - 10, 0, 10, false, false, 0}, true},
        {"one more in flight", {q - 1 - w - 10, 0, 11, false, false, 0}, false},
        // Output waits for acknowledgements: the reserve is read into.
        {"output held, room", {q - 1 - w, 0, w, true, false, 0}, true},
        {"output held, no room", {q - w, 0, w, true, false, 0}, false},
        {"output held, queue nearly full", {q - 1, 0, 0, true, false, 0}, true},
        {"queue full", {q, 0, 0, true, false, 0}, false},
        {"bytes just under half", {1, half - 1, 0, false, false, 0}, true},
        {"bytes at half", {1, half, 0, false, false, 0}, false},
        {"bytes at half, output held", {1, half, 0, true, false, 0}, true},
        {"bytes at three quarters, output held",
         {1, QUEUE_MAX_BYTES / 4 * 3, 0, true, false, 0},
         false},
        // Overdue acknowledgements are read whatever the queue holds, but
        // only while output waits for them.
        {"overdue, queue full", {q, QUEUE_MAX_BYTES, w, true, true, 0}, true},
        {"overdue without waiting output", {q - w, 0, w, false, true, 0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(broker_read_allowed(c.gate), c.allowed);
    }
}

// MQTT v5: the broker sends at most RECEIVE_MAXIMUM messages ahead of
// their acknowledgements, so that is what a read needs room for, however
// many publications are in flight.
TEST(BrokerRead, WithAReceiveMaximumRoomForThatMany) {
    const int q = QUEUE_MAX_MESSAGES;
    const int w = PUBLISH_WINDOW;
    const int r = RECEIVE_MAXIMUM;
    const read_case cases[] = {
        {"last room with the reserve", {q - r - w, 0, 0, false, false, r}, true},
        {"reserve would be used", {q - r - w + 1, 0, 0, false, false, r}, false},
        {"a whole window in flight", {q - r - w, 0, w, false, false, r}, true},
        {"output held, last room", {q - r, 0, w, true, false, r}, true},
        {"output held, no room", {q - r + 1, 0, w, true, false, r}, false},
        {"bytes at half", {1, QUEUE_MAX_BYTES / 2, 0, false, false, r}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(broker_read_allowed(c.gate), c.allowed);
    }
    // What the gate keeps free while output waits always holds what the
    // broker may send ahead, so the acknowledgements can always be read.
    static_assert(RECEIVE_MAXIMUM <= PUBLISH_WINDOW, "the reserve holds a Receive Maximum");
    // And the byte bound holds one message of the largest size a worker
    // takes (128 KiB less one byte of envelope, with 4 KiB pages).
    static_assert(RECEIVE_MAXIMUM * 128 * 1024 <= QUEUE_MAX_BYTES / 2,
                  "bytes for a Receive Maximum");
}

// Reading past the gate: once acknowledgements are overdue, and from then
// on across events and loop turns, also after an acknowledgement came,
// until a read shows the broker keeping up.
TEST(BrokerRead, PastTheGateOnceOverdueAndOnUntilTheBrokerKeepsUp) {
    const read_gate full{QUEUE_MAX_MESSAGES, 0, PUBLISH_WINDOW, true, false, 0};
    const int64_t t0 = 100000;
    read_pause pause;
    EXPECT_FALSE(read_decision(full, t0, t0 - 50, &pause));
    EXPECT_EQ(pause.since_ms, t0);
    EXPECT_FALSE(read_decision(full, t0 + ACKS_OVERDUE_MS - 1, t0 - 50, &pause));
    EXPECT_TRUE(read_decision(full, t0 + ACKS_OVERDUE_MS, t0 - 50, &pause));
    EXPECT_TRUE(pause.past_gate);
    // An acknowledgement has just come: the next turn still reads on.
    int64_t ack = t0 + ACKS_OVERDUE_MS + 5;
    EXPECT_TRUE(read_decision(full, ack + 10, ack, &pause));
    // A read brought no more messages than acknowledgements.
    ASSERT_TRUE(reading_past_gate_ends(2, 2));
    pause.past_gate = false;
    EXPECT_FALSE(read_decision(full, ack + 20, ack, &pause));
    EXPECT_TRUE(read_decision(full, ack + ACKS_OVERDUE_MS, ack, &pause));
    // The gate opens: the pause is over.
    const read_gate open{0, 0, 0, true, false, 0};
    EXPECT_TRUE(read_decision(open, ack + ACKS_OVERDUE_MS + 1, ack, &pause));
    EXPECT_EQ(pause.since_ms, -1);
    EXPECT_FALSE(pause.past_gate);
    // Without waiting output nothing is overdue, however long.
    const read_gate idle{QUEUE_MAX_MESSAGES, 0, 0, false, false, 0};
    read_pause quiet;
    EXPECT_FALSE(read_decision(idle, t0, t0, &quiet));
    EXPECT_FALSE(read_decision(idle, t0 + 10 * ACKS_OVERDUE_MS, t0, &quiet));
}

TEST(BrokerRead, ReadingPastTheGateEndsOnceAReadKeepsUp) {
    const struct {
        int messages, acks;
        bool ends;
    } rows[] = {{0, 0, false}, {0, 3, false}, {3, 2, false}, {2, 2, true}, {1, 5, true}};
    for (const auto &r : rows)
        EXPECT_EQ(reading_past_gate_ends(r.messages, r.acks), r.ends)
            << r.messages << "/" << r.acks;
}

TEST(BrokerRead, KeepaliveReadLeavesTheLibraryTimeForItsPing) {
    // The library pings after 30 s without traffic and gives up 30 s later.
    static_assert(KEEPALIVE_READ_MS < 30000, "a paused session must read within the keepalive");
    EXPECT_FALSE(keepalive_read_due(100000, 100000));
    EXPECT_FALSE(keepalive_read_due(100000 + KEEPALIVE_READ_MS - 1, 100000));
    EXPECT_TRUE(keepalive_read_due(100000 + KEEPALIVE_READ_MS, 100000));
}

// The service timer's turns over a minute of a session paused by a full
// wait queue, on a clock the test sets: one keepalive read each
// KEEPALIVE_READ_MS after the last read of any kind, none in between, and a
// usual read, no keepalive, once the queue has room.
TEST(BrokerRead, PausedSessionReadsFromTheTimerOncePerKeepalivePeriod) {
    read_gate full{QUEUE_MAX_MESSAGES, 0, 0, false, false, RECEIVE_MAXIMUM};
    read_gate room{0, 0, 0, false, false, RECEIVE_MAXIMUM};
    const int64_t start = 500000;
    // A gated read at 65 s (the queue had room for one turn) moves the next
    // keepalive read.
    const int64_t room_at = start + 65000;
    read_pause pause;
    int64_t last_read = start;
    std::vector<int64_t> keepalive, gated;
    for (int64_t now = start; now <= start + 110000; now += SERVICE_PERIOD_MS) {
        bool allowed = read_decision(now == room_at ? room : full, now, start, &pause);
        switch (timer_read_now(allowed, now, last_read)) {
        case timer_read::keepalive:
            keepalive.push_back(now - start);
            last_read = now;
            break;
        case timer_read::gated:
            gated.push_back(now - start);
            last_read = now;
            break;
        case timer_read::none:
            break;
        }
    }
    EXPECT_EQ(keepalive, (std::vector<int64_t>{20000, 40000, 60000, 85000, 105000}));
    EXPECT_EQ(gated, std::vector<int64_t>{65000});
}

TEST(BrokerRead, AcknowledgementsOverdueOnlyWhileOutputWaits) {
    EXPECT_FALSE(acks_overdue(true, 5000 + ACKS_OVERDUE_MS - 1, 5000));
    EXPECT_TRUE(acks_overdue(true, 5000 + ACKS_OVERDUE_MS, 5000));
    EXPECT_FALSE(acks_overdue(false, 5000 + 10 * ACKS_OVERDUE_MS, 5000));
}

// "stats" gives connected_seconds only while connected; before the first
// connection there is no start to count from (a start of 0 would answer the
// host's uptime).
TEST(Stats, NoConnectionTimeBeforeTheFirstConnection) {
    EXPECT_LT(stats.connected_since, 0);
    EXPECT_GE(stats_now_seconds(), 0);
}

TEST(PublishWindow, ClosesAtItsBound) {
    EXPECT_TRUE(publish_window_open(0));
    EXPECT_TRUE(publish_window_open(PUBLISH_WINDOW - 1));
    EXPECT_FALSE(publish_window_open(PUBLISH_WINDOW));
}

struct limit_case {
    const char *value;
    int limit;
    bool refused;
};

TEST(MaxWorkers, SettingWithinItsRange) {
    log_open("flow-test", 0, 3);
    const limit_case cases[] = {
        {nullptr, DEFAULT_MAX_WORKERS, false},
        {"1", 1, false},
        {"16", 16, false},
        {"256", MAX_WORKERS_LIMIT, false},
        {"0", DEFAULT_MAX_WORKERS, true},
        {"257", DEFAULT_MAX_WORKERS, true},
        {"-4", DEFAULT_MAX_WORKERS, true},
        {"+4", DEFAULT_MAX_WORKERS, true},
        {" 4", DEFAULT_MAX_WORKERS, true},
        {"4x", DEFAULT_MAX_WORKERS, true},
        {"", DEFAULT_MAX_WORKERS, true},
        {"many", DEFAULT_MAX_WORKERS, true},
        {"99999999999999999999", DEFAULT_MAX_WORKERS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        stderr_capture err;
        EXPECT_EQ(max_workers_from(c.value), c.limit);
        EXPECT_EQ(err.text().find("TAVAC_MAX_WORKERS") != std::string::npos, c.refused)
            << err.text();
    }
    log_close();
}

// Worker lines under a window that the test opens and closes.
std::vector<std::string> published;
bool window_open = true;

int record(const char *topic, const void *payload, int length) {
    published.push_back(std::string(topic) + " " +
                        std::string(static_cast<const char *>(payload), size_t(length)));
    return 0;
}

bool window() {
    return window_open;
}

bool always() {
    return true;
}

TEST(Outbox, OneOrderForAllWorkersAndTheirLinesOutliveThem) {
    published.clear();
    outbox box(1 << 20, 1 << 20);
    outbox::stream *a = box.open("t/a");
    outbox::stream *b = box.open("t/b");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(box.push(a, "a1", 2));
    ASSERT_TRUE(box.push(b, "b1", 2));
    ASSERT_TRUE(box.push(a, "a2", 2));
    // Worker a is done before its lines have gone.
    box.close(a);
    window_open = false;
    EXPECT_EQ(box.send(window, record), 0);
    window_open = true;
    EXPECT_EQ(box.send(window, record), 3);
    EXPECT_EQ(published, (std::vector<std::string>{"t/a a1", "t/b b1", "t/a a2"}));
    EXPECT_TRUE(box.empty());
    EXPECT_EQ(box.lines(), 0);
    box.close(b);
    // Every stream and line is given back.
    EXPECT_EQ(box.bytes(), 0u);
}

TEST(Outbox, SendStopsWhenTheWindowCloses) {
    published.clear();
    outbox box(1 << 20, 1 << 20);
    outbox::stream *s = box.open("t");
    for (const char *line : {"1", "2", "3"})
        ASSERT_TRUE(box.push(s, line, 1));
    static int left;
    left = 2;
    EXPECT_EQ(box.send([] { return left-- > 0; }, record), 2);
    EXPECT_EQ(box.lines(), 1);
    EXPECT_EQ(box.send(always, record), 1);
    EXPECT_EQ(published, (std::vector<std::string>{"t 1", "t 2", "t 3"}));
    box.close(s);
}

// Bus publications: one stream per call, closed at once, freed with its
// line; one at a time, so that they take turns with worker lines.
TEST(Outbox, CallsOfOneLineEachGoOneAtATime) {
    published.clear();
    outbox box(1 << 20, 1 << 20);
    for (const char *msg : {"m1", "m2"}) {
        outbox::stream *call = box.open("rpc/dev");
        ASSERT_TRUE(call && box.push(call, msg, 2));
        box.close(call);
    }
    EXPECT_TRUE(box.send_one(record));
    EXPECT_EQ(published, (std::vector<std::string>{"rpc/dev m1"}));
    EXPECT_TRUE(box.send_one(record));
    EXPECT_FALSE(box.send_one(record));
    EXPECT_EQ(published.size(), 2u);
    EXPECT_EQ(box.bytes(), 0u);
}

TEST(Outbox, BoundedPerWorkerAndInAll) {
    const std::string line(100, 'x');
    const size_t one = outbox::cost(line.size());
    const size_t topic = outbox::stream_cost(1);
    // Two lines per worker; three lines and two streams in all.
    outbox box(3 * one + 2 * topic, 2 * one);
    outbox::stream *a = box.open("t");
    outbox::stream *b = box.open("t");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(box.push(a, line.data(), line.size()));
    ASSERT_TRUE(box.push(a, line.data(), line.size()));
    // a is at its own bound; b still has room, up to the total.
    EXPECT_FALSE(box.push(a, line.data(), 1));
    EXPECT_EQ(outbox::waiting(a), 2 * one);
    ASSERT_TRUE(box.push(b, line.data(), line.size()));
    EXPECT_FALSE(box.push(b, line.data(), line.size()));
    EXPECT_EQ(box.lines(), 3);
    // A stream is refused when its topic would pass the total.
    EXPECT_EQ(box.open(std::string(topic, 't').c_str()), nullptr);
    // Room again once a's first line has gone.
    static int once;
    once = 1;
    EXPECT_EQ(box.send([] { return once-- > 0; }, record), 1);
    EXPECT_EQ(outbox::waiting(a), one);
    EXPECT_TRUE(box.push(b, line.data(), line.size()));
    EXPECT_FALSE(box.push(a, line.data(), line.size()));
    // After its worker's exit a stream is bound by the total alone.
    box.send(always, record);
    ASSERT_TRUE(box.push(a, line.data(), line.size()));
    ASSERT_TRUE(box.push(a, line.data(), line.size()));
    EXPECT_FALSE(box.push(a, line.data(), line.size()));
    outbox::lift_share(a);
    EXPECT_TRUE(box.push(a, line.data(), line.size()));
    EXPECT_FALSE(box.push(a, line.data(), 1));
    box.send(always, record);
    box.close(a);
    box.close(b);
    EXPECT_EQ(box.bytes(), 0u);
    EXPECT_FALSE(box.push(nullptr, "x", 1));
}

// The agent's way with a worker's lines (worker.cpp): straight out while
// nothing waits and the window is open, else into the outbox, else held.
struct worker_lines {
    outbox *box;
    outbox::stream *stream = nullptr;
};

bool take(void *context, const char *topic, const char *line, size_t length) {
    auto *w = static_cast<worker_lines *>(context);
    if (w->box->empty() && window_open) {
        record(topic, line, int(length));
        return true;
    }
    if (!w->stream)
        w->stream = w->box->open(topic);
    return w->box->push(w->stream, line, length);
}

TEST(WorkerLines, HeldOnlyWhenTheOutboxHasNoRoom) {
    published.clear();
    window_open = true;
    outbox box(1 << 20, 2 * outbox::cost(1));
    worker_lines lines{&box};
    worker_output out(take, &lines);
    out.feed("t/1\nA\n", 6);
    EXPECT_FALSE(out.held());
    window_open = false;
    // Two lines fit the worker's share of the outbox, the third is kept.
    out.feed("B\nC\nD\npart", 10);
    EXPECT_TRUE(out.held());
    EXPECT_EQ(box.lines(), 2);
    EXPECT_EQ(published, (std::vector<std::string>{"t/1 A"}));
    window_open = true;
    box.send(window, record);
    out.commit(0);
    EXPECT_FALSE(out.held());
    out.feed("ial\n", 4);
    box.send(window, record);
    EXPECT_EQ(published,
              (std::vector<std::string>{"t/1 A", "t/1 B", "t/1 C", "t/1 D", "t/1 partial"}));
    box.close(lines.stream);
}

TEST(WorkerLines, TheTopicLineIsNeverHeld) {
    published.clear();
    window_open = false;
    outbox box(1 << 20, 1 << 20);
    worker_lines lines{&box};
    worker_output out(take, &lines);
    out.feed("t/2\nA\n", 6);
    EXPECT_STREQ(out.topic(), "t/2");
    EXPECT_FALSE(out.held());
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(box.lines(), 1);
    box.close(lines.stream);
    window_open = true;
}

} // namespace
