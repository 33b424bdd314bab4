// Flow control as plain code: the wait queue at its bounds, when the session
// may take a message from the broker, the worker limit setting, and worker
// lines waiting for the publish window in the outbox, at its bounds.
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

struct take_case {
    const char *name;
    take_gate gate;
    bool taken;
};

// A message is read, and so acknowledged, only while it can run soon: the
// free slots and the read-ahead; past them only to reach the
// acknowledgements that the agent's own output waits for, at most the
// Receive Maximum beyond the limit; after SIGTERM none.
TEST(TakeMessage, WithinTheSlotsAndTheReadAheadOrToReachAcknowledgements) {
    const int l = 32, r = 32, a = READ_AHEAD_MESSAGES;
    const take_case cases[] = {
        {"idle", {0, 0, l, false, r, false}, true},
        {"one slot left", {l - 1, 0, l, false, r, false}, true},
        {"slots full, read-ahead left", {l, a - 1, l, false, r, false}, true},
        {"slots and read-ahead full", {l, a, l, false, r, false}, false},
        {"waiting counts like running", {0, l + a, l, false, r, false}, false},
        {"acknowledgements behind it", {l, a, l, true, r, false}, true},
        {"through to them, at most the Receive Maximum past the read-ahead",
         {l, l + a + r - 1, l, true, r, false},
         true},
        {"no further", {l, l + a + r, l, true, r, false}, false},
        {"stopping", {0, 0, l, false, r, true}, false},
        {"stopping, acknowledgements behind it", {l, 0, l, true, r, true}, false},
        {"a limit of one", {1, a - 1, 1, false, 1, false}, true},
        {"a limit of one, full", {1, a, 1, true, 1, false}, true},
        {"a limit of one, through to its own", {1, 1 + a, 1, true, 1, false}, true},
        {"a limit of one, no further", {1, 2 + a, 1, true, 1, false}, false},
    };
    for (const take_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(may_take_message(c.gate), c.taken);
    }
    // The wait queue holds whatever the gate lets through.
    static_assert(2 * MAX_WORKERS_LIMIT + READ_AHEAD_MESSAGES <= QUEUE_MAX_MESSAGES,
                  "room for the read-through at the largest limit");
}

// "stats" gives connected_seconds only while connected; before the first
// connection there is no start to count from (a start of 0 would answer the
// host's uptime).
TEST(Stats, NoConnectionTimeBeforeTheFirstConnection) {
    EXPECT_LT(stats.connected_since, 0);
    EXPECT_GE(stats_now_seconds(), 0);
}

// What the session asks for: its worker limit, or the broker's window
// once known when that is smaller.
TEST(ReceiveMaximum, TheLimitOrTheBrokersSmallerWindow) {
    EXPECT_EQ(receive_maximum_for(32, 0), 32);
    EXPECT_EQ(receive_maximum_for(32, 20), 20);
    EXPECT_EQ(receive_maximum_for(32, 1), 1);
    EXPECT_EQ(receive_maximum_for(32, 64), 32);
    EXPECT_EQ(receive_maximum_for(8, 20), 8);
}

TEST(PublishWindow, ClosesAtTheBrokersReceiveMaximum) {
    EXPECT_TRUE(publish_window_open(0, 1));
    EXPECT_FALSE(publish_window_open(1, 1));
    EXPECT_TRUE(publish_window_open(19, 20));
    EXPECT_FALSE(publish_window_open(20, 20));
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
