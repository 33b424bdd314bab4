// Timeouts: deadline order, re-arming from the own callback, the time left,
// and their place in the loop between descriptor callbacks.
#include "loop_fixture.h"

#include <climits>
#include <string>
#include <vector>

namespace {

struct Named {
    uloop_timeout t{};
    std::string name;
    std::vector<std::string> *log = nullptr;
};

void record(uloop_timeout *t) {
    Named *n = container_of(t, Named, t);
    n->log->push_back(n->name);
}

void end_loop(uloop_timeout *) {
    uloop_end();
}

class UloopTimeout : public LoopTest {};

TEST_F(UloopTimeout, FireInDeadlineOrderWithTiesInArmingOrder) {
    struct Case {
        const char *name;
        int msecs;
    };
    // Armed in this order; equal deadlines keep it.
    const Case cases[] = {{"c30", 30}, {"a0", 0},  {"b10", 10},
                          {"d30", 30}, {"a0b", 0}, {"b20", 20}};
    ASSERT_EQ(0, uloop_init());
    std::vector<std::string> log;
    std::vector<Named> timers(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        timers[i].name = cases[i].name;
        timers[i].log = &log;
        timers[i].t.cb = record;
        ASSERT_EQ(0, uloop_timeout_set(&timers[i].t, cases[i].msecs));
    }
    uloop_timeout last{};
    last.cb = end_loop;
    uloop_timeout_set(&last, 50);

    EXPECT_EQ(0, uloop_run());
    EXPECT_EQ((std::vector<std::string>{"a0", "a0b", "b10", "b20", "c30", "d30"}), log);
    for (const Named &n : timers)
        EXPECT_FALSE(n.t.pending) << n.name;
}

struct Rearming {
    uloop_timeout t{};
    int fired = 0;
    bool pending_inside = true;
    int limit = 5;
};

TEST_F(UloopTimeout, RearmsItselfFromItsCallback) {
    ASSERT_EQ(0, uloop_init());
    Rearming r;
    r.t.cb = [](uloop_timeout *t) {
        Rearming *self = container_of(t, Rearming, t);
        self->pending_inside = self->pending_inside && t->pending;
        if (++self->fired < self->limit)
            EXPECT_EQ(0, uloop_timeout_set(t, self->fired % 2));
        else
            uloop_end();
    };
    uloop_timeout_set(&r.t, 0);
    uloop_run();
    EXPECT_EQ(5, r.fired);
    // Disarmed before each callback, so it could be set again.
    EXPECT_FALSE(r.pending_inside);
    EXPECT_FALSE(r.t.pending);
}

TEST_F(UloopTimeout, RemainingTime) {
    ASSERT_EQ(0, uloop_init());
    uloop_timeout t{};
    t.cb = end_loop;
    EXPECT_EQ(-1, uloop_timeout_remaining64(&t));
    EXPECT_EQ(-1, uloop_timeout_cancel(&t));

    ASSERT_EQ(0, uloop_timeout_set(&t, 5000));
    int64_t left = uloop_timeout_remaining64(&t);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 5000);
    EXPECT_EQ(-1, uloop_timeout_add(&t)) << "already pending";

    // Setting a pending timeout moves it.
    ASSERT_EQ(0, uloop_timeout_set(&t, 100000));
    EXPECT_GT(uloop_timeout_remaining64(&t), 5000);

    ASSERT_EQ(0, uloop_timeout_set(&t, 0));
    EXPECT_EQ(0, uloop_timeout_remaining64(&t));

    // Beyond the int range only the 64-bit form is exact.
    ASSERT_EQ(0, uloop_timeout_set(&t, INT_MAX));
    EXPECT_GT(uloop_timeout_remaining64(&t), 1000000);
    EXPECT_LE(uloop_timeout_remaining(&t), INT_MAX);

    EXPECT_EQ(0, uloop_timeout_cancel(&t));
    EXPECT_FALSE(t.pending);
    EXPECT_EQ(-1, uloop_timeout_remaining64(&t));
}

TEST_F(UloopTimeout, CallbackMayCancelAnotherDueTimeout) {
    ASSERT_EQ(0, uloop_init());
    static uloop_timeout second;
    second = uloop_timeout{};
    uloop_timeout first{};
    first.cb = [](uloop_timeout *) { EXPECT_EQ(0, uloop_timeout_cancel(&second)); };
    second.cb = [](uloop_timeout *) { ADD_FAILURE() << "cancelled timeout fired"; };
    uloop_timeout last{};
    last.cb = end_loop;
    uloop_timeout_set(&first, 0);
    uloop_timeout_set(&second, 0);
    uloop_timeout_set(&last, 20);
    uloop_run();
    EXPECT_FALSE(second.pending);
}

// The loop order the programs rely on: after each descriptor callback the
// timers are checked, and a timeout that keeps re-arming with 0 ms does not
// keep the descriptors from being served.
struct Order {
    uloop_fd a{}, b{};
    uloop_timeout t{};
    std::vector<std::string> log;
};
Order *order;

TEST_F(UloopTimeout, AreCheckedBetweenDescriptorCallbacks) {
    ASSERT_EQ(0, uloop_init());
    int p1[2], p2[2];
    make_pipe(p1);
    make_pipe(p2);
    Order o;
    order = &o;
    o.a.fd = p1[0];
    o.b.fd = p2[0];
    auto on_fd = [](uloop_fd *u, unsigned int) {
        char c;
        ASSERT_EQ(1, read(u->fd, &c, 1));
        order->log.push_back(u == &order->a ? "a" : "b");
        uloop_timeout_set(&order->t, 0);
    };
    o.a.cb = on_fd;
    o.b.cb = on_fd;
    o.t.cb = [](uloop_timeout *) {
        order->log.push_back("t");
        if (order->log.size() == 4)
            uloop_end();
    };
    ASSERT_EQ(0, uloop_fd_add(&o.a, ULOOP_READ));
    ASSERT_EQ(0, uloop_fd_add(&o.b, ULOOP_READ));
    // Both ready before the loop starts: one wait fetches both.
    ASSERT_EQ(1, write(p1[1], "x", 1));
    ASSERT_EQ(1, write(p2[1], "x", 1));
    uloop_run();
    ASSERT_EQ(4u, o.log.size());
    EXPECT_EQ("t", o.log[1]) << "the timer runs between the two descriptor callbacks";
    EXPECT_EQ("t", o.log[3]);
    EXPECT_NE(o.log[0], o.log[2]);
}

struct Starve {
    uloop_fd fd{};
    uloop_timeout t{};
    int ticks = 0;
    bool served = false;
};
Starve *starve;

TEST_F(UloopTimeout, ZeroRearmDoesNotStarveDescriptors) {
    ASSERT_EQ(0, uloop_init());
    int p[2];
    make_pipe(p);
    Starve s;
    starve = &s;
    s.t.cb = [](uloop_timeout *t) {
        starve->ticks++;
        uloop_timeout_set(t, 0);
    };
    s.fd.fd = p[0];
    s.fd.cb = [](uloop_fd *, unsigned int) {
        starve->served = true;
        uloop_end();
    };
    ASSERT_EQ(0, uloop_fd_add(&s.fd, ULOOP_READ));
    uloop_timeout_set(&s.t, 0);
    ASSERT_EQ(1, write(p[1], "x", 1));
    uloop_run();
    EXPECT_TRUE(s.served);
    EXPECT_GE(s.ticks, 1);
    uloop_done(); // s.t is still armed and lives on this stack
}

TEST_F(UloopTimeout, DoneCancelsTimeoutsAndProcesses) {
    ASSERT_EQ(0, uloop_init());
    uloop_timeout t{};
    t.cb = end_loop;
    uloop_process p{};
    p.pid = 999999;
    p.cb = [](uloop_process *, int) {};
    uloop_timeout_set(&t, 1000);
    ASSERT_EQ(0, uloop_process_add(&p));
    EXPECT_EQ(-1, uloop_process_add(&p)) << "already pending";
    uloop_done();
    EXPECT_FALSE(t.pending);
    EXPECT_FALSE(p.pending);
    // The loop can be set up again and the structs reused.
    ASSERT_EQ(0, uloop_init());
    EXPECT_EQ(0, uloop_timeout_set(&t, 0));
    EXPECT_EQ(0, uloop_run());
}

// uloop_run_timeout(n) is one pass, as in OpenWrt's libubox: it waits once,
// at most n ms or until the next deadline, and the timeout that came due
// meanwhile runs in the next pass.
TEST_F(UloopTimeout, RunTimeoutIsOnePass) {
    ASSERT_EQ(0, uloop_init());
    struct Count {
        uloop_timeout t{};
        int fired = 0;
    } c;
    c.t.cb = [](uloop_timeout *t) { container_of(t, Count, t)->fired++; };
    EXPECT_EQ(0, uloop_run_timeout(1));
    EXPECT_EQ(0, c.fired);

    uloop_timeout_set(&c.t, 20);
    EXPECT_EQ(0, uloop_run_timeout(600000)); // returns at the deadline
    EXPECT_EQ(0, c.fired);
    EXPECT_EQ(0, uloop_run_timeout(0));
    EXPECT_EQ(1, c.fired);
}

} // namespace
