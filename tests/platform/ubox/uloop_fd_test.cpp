// Descriptors: edge-triggered draining, the blocking flag, hang-up and error
// handling, and deletion of events already fetched.
#include "loop_fixture.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

class UloopFd : public LoopTest {};

struct Drain {
    uloop_fd fd{};
    int writer = -1;
    size_t received = 0;
    int calls = 0;
    int later_writes = 0;
    uloop_timeout more{};
};
Drain *drain;

const size_t kChunk = 3000;

void write_chunk(int fd) {
    std::string data(kChunk, 'd');
    ASSERT_EQ((ssize_t)kChunk, write(fd, data.data(), data.size()));
}

TEST_F(UloopFd, EdgeTriggeredCallbackDrainsAndLaterDataTriggersAgain) {
    ASSERT_EQ(0, uloop_init());
    int p[2];
    make_pipe(p);
    Drain d;
    drain = &d;
    d.writer = p[1];
    d.fd.fd = p[0];
    d.fd.cb = [](uloop_fd *u, unsigned int events) {
        EXPECT_TRUE(events & ULOOP_READ);
        drain->calls++;
        char buf[100];
        ssize_t n;
        // Small reads until EAGAIN: an edge is reported once per arrival.
        while ((n = read(u->fd, buf, sizeof(buf))) > 0)
            drain->received += (size_t)n;
        EXPECT_EQ(-1, n);
        EXPECT_EQ(EAGAIN, errno);
        if (drain->later_writes < 3)
            uloop_timeout_set(&drain->more, 0);
        else
            uloop_end();
    };
    d.more.cb = [](uloop_timeout *) {
        drain->later_writes++;
        write_chunk(drain->writer);
    };
    ASSERT_EQ(0, uloop_fd_add(&d.fd, ULOOP_READ | ULOOP_EDGE_TRIGGER));
    EXPECT_TRUE(is_nonblocking(p[0])) << "the first add sets O_NONBLOCK";
    EXPECT_TRUE(d.fd.registered);
    EXPECT_EQ(ULOOP_READ | ULOOP_EDGE_TRIGGER, d.fd.flags);
    for (int i = 0; i < 4; i++)
        write_chunk(p[1]);

    uloop_run();
    EXPECT_EQ(7 * kChunk, d.received);
    // One call for the first burst, one for each later arrival.
    EXPECT_EQ(4, d.calls);
}

TEST_F(UloopFd, BlockingFlagDecidesAboutNonBlocking) {
    struct Case {
        const char *name;
        unsigned int flags;
        bool nonblocking;
    };
    const Case cases[] = {
        {"read", ULOOP_READ, true},
        {"write", ULOOP_WRITE, true},
        {"read edge", ULOOP_READ | ULOOP_EDGE_TRIGGER, true},
        {"read blocking", ULOOP_READ | ULOOP_BLOCKING, false},
        {"write blocking", ULOOP_WRITE | ULOOP_BLOCKING, false},
    };
    ASSERT_EQ(0, uloop_init());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        make_pipe(p);
        uloop_fd u{};
        u.fd = (c.flags & ULOOP_WRITE) ? p[1] : p[0];
        u.cb = [](uloop_fd *, unsigned int) {};
        ASSERT_EQ(0, uloop_fd_add(&u, c.flags));
        EXPECT_EQ(c.nonblocking, is_nonblocking(u.fd));
        EXPECT_EQ(0, uloop_fd_delete(&u));
        EXPECT_FALSE(u.registered);
    }
}

TEST_F(UloopFd, AddWithoutReadOrWriteDeletes) {
    ASSERT_EQ(0, uloop_init());
    int p[2];
    make_pipe(p);
    uloop_fd u{};
    u.fd = p[0];
    u.cb = [](uloop_fd *, unsigned int) { ADD_FAILURE() << "deleted descriptor called"; };
    ASSERT_EQ(0, uloop_fd_add(&u, ULOOP_READ));
    ASSERT_EQ(0, uloop_fd_add(&u, ULOOP_EDGE_TRIGGER));
    EXPECT_FALSE(u.registered);
    EXPECT_EQ(0, uloop_fd_delete(&u)) << "deleting twice is harmless";
    ASSERT_EQ(1, write(p[1], "x", 1));
    EXPECT_EQ(0, uloop_run_timeout(10));
}

struct Hangup {
    uloop_fd fd{};
    int calls = 0;
    bool registered_inside = false;
    bool error_inside = false;
    bool eof_inside = false;
};
Hangup *hangup;

TEST_F(UloopFd, HangupSetsErrorAndEofAndRemovesFirst) {
    struct Case {
        const char *name;
        bool socket; // else a pipe
        unsigned int flags;
        bool eof;
        bool stays_registered;
    };
    const Case cases[] = {
        {"socket peer closed", true, ULOOP_READ, true, false},
        {"socket peer closed, edge", true, ULOOP_READ | ULOOP_EDGE_TRIGGER, true, false},
        {"socket peer closed, error callback", true, ULOOP_READ | ULOOP_ERROR_CB, true, true},
        {"pipe writer closed", false, ULOOP_READ, false, false},
        {"pipe writer closed, error callback", false, ULOOP_READ | ULOOP_ERROR_CB, false, true},
    };
    ASSERT_EQ(0, uloop_init());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        if (c.socket)
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, p));
        else
            ASSERT_EQ(0, pipe(p));
        keep(p[0]);
        Hangup h;
        hangup = &h;
        h.fd.fd = p[0];
        h.fd.cb = [](uloop_fd *u, unsigned int) {
            hangup->calls++;
            hangup->registered_inside = u->registered;
            hangup->error_inside = u->error;
            hangup->eof_inside = u->eof;
            uloop_fd_delete(u);
            uloop_end();
        };
        ASSERT_EQ(0, uloop_fd_add(&h.fd, c.flags));
        close(p[1]);
        uloop_run();
        EXPECT_EQ(1, h.calls);
        EXPECT_TRUE(h.error_inside);
        EXPECT_EQ(c.eof, h.eof_inside);
        EXPECT_EQ(c.stays_registered, h.registered_inside);

        // A new add clears the old state.
        ASSERT_EQ(0, uloop_fd_add(&h.fd, ULOOP_READ));
        EXPECT_FALSE(h.fd.error);
        EXPECT_FALSE(h.fd.eof);
        uloop_fd_delete(&h.fd);
    }
}

struct Pair {
    uloop_fd a{}, b{};
    std::vector<char> seen;
};
Pair *pair;

TEST_F(UloopFd, DeleteDropsEventsAlreadyFetched) {
    ASSERT_EQ(0, uloop_init());
    int p1[2], p2[2];
    make_pipe(p1);
    make_pipe(p2);
    Pair pr;
    pair = &pr;
    pr.a.fd = p1[0];
    pr.b.fd = p2[0];
    // Whichever comes first deletes the other, whose event is already fetched.
    auto cb = [](uloop_fd *u, unsigned int) {
        pair->seen.push_back(u == &pair->a ? 'a' : 'b');
        uloop_fd_delete(u == &pair->a ? &pair->b : &pair->a);
        uloop_fd_delete(u);
    };
    pr.a.cb = cb;
    pr.b.cb = cb;
    ASSERT_EQ(0, uloop_fd_add(&pr.a, ULOOP_READ));
    ASSERT_EQ(0, uloop_fd_add(&pr.b, ULOOP_READ));
    ASSERT_EQ(1, write(p1[1], "x", 1));
    ASSERT_EQ(1, write(p2[1], "x", 1));
    uloop_timeout stop{};
    stop.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&stop, 30);
    uloop_run();
    EXPECT_EQ(1u, pr.seen.size());
}

TEST_F(UloopFd, WriteReadiness) {
    ASSERT_EQ(0, uloop_init());
    int s[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, s));
    keep(s[0]);
    keep(s[1]);
    static unsigned int got;
    got = 0;
    uloop_fd u{};
    u.fd = s[0];
    u.cb = [](uloop_fd *fd, unsigned int events) {
        got = events;
        uloop_fd_delete(fd);
        uloop_end();
    };
    ASSERT_EQ(0, uloop_fd_add(&u, ULOOP_WRITE));
    uloop_run();
    EXPECT_EQ((unsigned int)ULOOP_WRITE, got);
}

// A callback that runs the loop itself (a synchronous call waiting for its
// answer, say) is not re-entered for its own descriptor: the edge seen by the
// inner run is held and delivered once the callback has returned.
struct Nested {
    uloop_fd fd{};
    int writer = -1;
    int depth = 0;
    int max_depth = 0;
    int calls = 0;
};
Nested *nested;

TEST_F(UloopFd, NestedRunHoldsEventsOfTheRunningDescriptor) {
    ASSERT_EQ(0, uloop_init());
    int p[2];
    make_pipe(p);
    Nested n;
    nested = &n;
    n.writer = p[1];
    n.fd.fd = p[0];
    n.fd.cb = [](uloop_fd *u, unsigned int) {
        nested->depth++;
        nested->max_depth = std::max(nested->max_depth, nested->depth);
        nested->calls++;
        char buf[16];
        while (read(u->fd, buf, sizeof(buf)) > 0) {
        }
        if (nested->calls == 1) {
            ASSERT_EQ(1, write(nested->writer, "y", 1));
            uloop_run_timeout(0);
        } else {
            uloop_end();
        }
        nested->depth--;
    };
    ASSERT_EQ(0, uloop_fd_add(&n.fd, ULOOP_READ | ULOOP_EDGE_TRIGGER));
    ASSERT_EQ(1, write(p[1], "x", 1));
    uloop_run();
    EXPECT_EQ(2, n.calls);
    EXPECT_EQ(1, n.max_depth);
}

} // namespace
