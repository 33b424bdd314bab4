// The session's plain pieces: the look at the next packet, the copies kept
// of unacknowledged publications, the keepalive decisions and the refusals
// logged once per reason and prefix.
#include "inflight.h"
#include "keepalive.h"
#include "packet_peek.h"
#include "refusals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct head_case {
    const char *name;
    std::vector<unsigned char> bytes;
    packet_kind kind;
    size_t total;
};

TEST(PacketHead, TypeAndLengthFromTheFixedHeader) {
    const head_case cases[] = {
        {"nothing", {}, packet_kind::none, 0},
        {"the type byte alone", {0x30}, packet_kind::none, 0},
        {"PUBACK", {0x40, 0x02, 0x00, 0x01}, packet_kind::other, 4},
        {"PINGRESP", {0xd0, 0x00}, packet_kind::other, 2},
        {"CONNACK", {0x20, 0x03}, packet_kind::other, 5},
        {"PUBLISH QoS 1", {0x32, 0x10}, packet_kind::message, 18},
        {"PUBLISH, DUP and retain", {0x3b, 0x7f}, packet_kind::message, 129},
        {"two length bytes", {0x30, 0x80, 0x01}, packet_kind::message, 131},
        {"length cut short", {0x30, 0x80}, packet_kind::none, 0},
        {"four length bytes", {0x30, 0xff, 0xff, 0xff, 0x7f}, packet_kind::message, 268435455u + 5},
        {"five length bytes are no MQTT", {0x30, 0xff, 0xff, 0xff, 0xff}, packet_kind::other, 0},
        {"DISCONNECT", {0xe0, 0x00}, packet_kind::other, 2},
    };
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.name);
        packet_head h = parse_packet_head(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.kind, c.kind);
        EXPECT_EQ(h.total, c.total);
    }
}

// On a real socket: whether the queue holds the whole packet, nothing
// taken by the look, and the peer's end.
TEST(PacketHead, PeekTakesNothingAndTellsWholeFromPart) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    EXPECT_EQ(peek_packet(ends[0]).head.kind, packet_kind::none);
    const unsigned char part[] = {0x32, 0x06, 0x00, 0x01};
    ASSERT_EQ(write(ends[1], part, sizeof part), ssize_t(sizeof part));
    peeked_packet p = peek_packet(ends[0]);
    EXPECT_EQ(p.head.kind, packet_kind::message);
    EXPECT_EQ(p.head.total, 8u);
    EXPECT_FALSE(p.complete);
    const unsigned char rest[] = {'a', 0x00, 0x01, 0x02};
    ASSERT_EQ(write(ends[1], rest, sizeof rest), ssize_t(sizeof rest));
    EXPECT_TRUE(peek_packet(ends[0]).complete);
    unsigned char all[8];
    EXPECT_EQ(read(ends[0], all, sizeof all), 8); // the look took nothing
    close(ends[1]);
    EXPECT_EQ(peek_packet(ends[0]).head.kind, packet_kind::end);
    close(ends[0]);
}

TEST(Inflight, KeptInOrderUntilAcknowledgedAndSentAgainAfterALoss) {
    inflight kept(1 << 20);
    inflight::record *a = kept.add("rpc/a", "1", 1);
    inflight::record *b = kept.add("rpc/b", "22", 2);
    inflight::record *c = kept.add("rpc/c", "", 0);
    ASSERT_TRUE(a && b && c);
    EXPECT_STREQ(b->payload, "22");
    EXPECT_EQ(kept.next_unsent(), a);
    kept.sent(a, 10);
    kept.sent(b, 11);
    kept.sent(c, 12);
    EXPECT_EQ((kept.count()), 3);
    EXPECT_EQ(kept.unacked(), 3);
    EXPECT_EQ(kept.next_unsent(), nullptr);
    EXPECT_EQ(kept.find(11), b);
    kept.remove(kept.find(11)); // acknowledged
    EXPECT_EQ(kept.find(11), nullptr);
    kept.connection_lost();
    EXPECT_EQ(kept.unacked(), 0);
    // Again, oldest first, under new ids.
    EXPECT_EQ(kept.next_unsent(), a);
    kept.sent(a, 1);
    EXPECT_EQ(kept.next_unsent(), c);
    kept.sent(c, 2);
    EXPECT_EQ(kept.unacked(), 2);
    kept.remove(a);
    kept.remove(c);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(kept.bytes(), 0u);
    // The tail is right after the last one went.
    inflight::record *d = kept.add("t", "x", 1);
    EXPECT_EQ(kept.next_unsent(), d);
}

TEST(Inflight, RoomWithinTheWindowAndTheBytes) {
    const size_t one = inflight::cost(5, 100);
    inflight kept(2 * one);
    EXPECT_TRUE(kept.has_room(1, 5, 100));
    // One always fits when none is kept, however large.
    EXPECT_TRUE(kept.has_room(1, 5, 10 * one));
    std::string payload(100, 'p');
    inflight::record *r = kept.add("rpc/a", payload.data(), 100);
    kept.sent(r, 1);
    EXPECT_FALSE(kept.has_room(1, 5, 100)); // the window
    EXPECT_TRUE(kept.has_room(2, 5, 100));
    kept.sent(kept.add("rpc/b", payload.data(), 100), 2);
    EXPECT_FALSE(kept.has_room(64, 5, 100)); // the bytes
    EXPECT_FALSE(kept.has_room(64, 0, 0));
}

struct alive_case {
    const char *name;
    int64_t now, last_write, ping_sent;
    bool data_since_ping;
    keepalive_step step;
};

TEST(Keepalive, PingAtHalfTheKeepaliveDeadAfterAWholeOneWithoutData) {
    const int k = 10000;
    const alive_case cases[] = {
        {"just wrote", 1000, 1000, -1, false, keepalive_step::none},
        {"quiet, not yet half", 5999, 1000, -1, true, keepalive_step::none},
        {"quiet for half", 6000, 1000, -1, false, keepalive_step::ping},
        {"ping out, nothing since", 7000, 6000, 6000, false, keepalive_step::none},
        {"data after the ping, at once", 6000, 6000, 6000, true, keepalive_step::answered},
        {"data after the ping", 7000, 6000, 6000, true, keepalive_step::answered},
        {"a whole keepalive without data", 16000, 6000, 6000, false, keepalive_step::dead},
        {"not yet a whole one", 15999, 6000, 6000, false, keepalive_step::none},
        {"late data still answers", 16000, 6000, 6000, true, keepalive_step::answered},
    };
    for (const alive_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keepalive_next(c.now, c.last_write, c.ping_sent, c.data_since_ping, k), c.step);
    }
}

TEST(Refusals, LoggedOncePerReasonAndPrefix) {
    refusals r;
    EXPECT_EQ(r.note(0x87, "rpc/dev1"), refusals::verdict::log);
    EXPECT_EQ(r.note(0x87, "rpc/dev2"), refusals::verdict::quiet);
    EXPECT_EQ(r.note(0x97, "rpc/dev1"), refusals::verdict::log);
    EXPECT_EQ(r.note(0x87, "broadcast/rpc/g"), refusals::verdict::log);
    EXPECT_EQ(r.note(0x87, "noslash"), refusals::verdict::log);
    EXPECT_EQ(r.note(0x87, "noslash"), refusals::verdict::quiet);
    char prefix[refusals::PREFIX_MAX];
    refusals::prefix_of("broadcast/rpc/g", prefix);
    EXPECT_STREQ(prefix, "broadcast/");
    refusals::prefix_of(std::string(100, 'x').c_str(), prefix);
    EXPECT_EQ(strlen(prefix), refusals::PREFIX_MAX - 1);
    // Past the pairs it keeps: said once, then counted only.
    refusals full;
    for (int i = 0; i < refusals::KEPT; ++i)
        EXPECT_EQ(full.note(1000 + i, "t/"), refusals::verdict::log);
    EXPECT_EQ(full.note(5000, "t/"), refusals::verdict::log_last);
    EXPECT_EQ(full.note(5001, "t/"), refusals::verdict::quiet);
    EXPECT_EQ(full.note(1000, "t/"), refusals::verdict::quiet);
}

} // namespace
