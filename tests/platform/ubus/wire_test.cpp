// The frame checks that guard ubusd and the client library against what a
// peer sends.
#include "wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put32(bytes &b, uint32_t v) {
    const uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    b.insert(b.end(), be, be + 4);
}

// A blobmsg attribute: extended header, name header, value, padding.
bytes blobmsg(int type, const std::string &name, const bytes &value) {
    bytes b;
    size_t hdr = (2 + name.size() + 1 + 3) & ~size_t(3);
    put32(b, 0x80000000u | uint32_t(type) << 24 | uint32_t(4 + hdr + value.size()));
    b.push_back(uint8_t(name.size() >> 8));
    b.push_back(uint8_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.resize(4 + hdr, 0);
    b.insert(b.end(), value.begin(), value.end());
    b.resize((b.size() + 3) & ~size_t(3), 0);
    return b;
}

bytes str(const std::string &s) {
    bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A frame whose container holds the given raw attribute bytes.
bytes frame(uint8_t type, const bytes &attrs) {
    bytes f = {UBUS_MSG_VERSION, type, 0, 7, 0, 0, 0, 9};
    put32(f, uint32_t(4 + attrs.size()));
    f.insert(f.end(), attrs.begin(), attrs.end());
    return f;
}

bytes attr(int id, const bytes &payload) {
    bytes b;
    put32(b, uint32_t(id) << 24 | uint32_t(4 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize((b.size() + 3) & ~size_t(3), 0);
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(UbusWireScan, TellsWholeIncompleteAndLyingFrames) {
    bytes good = frame(UBUS_MSG_LOOKUP, attr(UBUS_ATTR_OBJPATH, str("probe")));
    bytes lying_odd = good;
    lying_odd[11] = uint8_t(lying_odd[11] + 1); // length not a multiple of 4
    bytes too_short = good;
    too_short[8] = too_short[9] = too_short[10] = 0;
    too_short[11] = 2; // shorter than a blob header
    bytes oversized = {UBUS_MSG_VERSION, 4, 0, 1, 0, 0, 0, 0};
    put32(oversized, 2 * UBUS_MAX_MSGLEN);
    bytes garbage = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'};

    // want_len: what the scanner gives as the frame's length so far (the
    // bytes to have before it can say more); 0 for a lying frame.
    struct scan_case {
        const char *name;
        bytes data;
        size_t keep; // bytes of data given to the scanner (0: all)
        wire_scan_result want;
        size_t want_len;
    };
    const size_t whole = good.size();
    const scan_case cases[] = {
        {"whole frame", good, 0, WIRE_FRAME, whole},
        {"frame and more", cat({good, good}), 0, WIRE_FRAME, whole},
        {"header only", good, 10, WIRE_INCOMPLETE, WIRE_LENGTH_KNOWN},
        {"length just known", good, WIRE_LENGTH_KNOWN, WIRE_INCOMPLETE, whole},
        {"frame less one byte", good, whole - 1, WIRE_INCOMPLETE, whole},
        {"nothing yet", good, 0 + 1, WIRE_INCOMPLETE, WIRE_LENGTH_KNOWN},
        {"length not a multiple of 4", lying_odd, 0, WIRE_INVALID, 0},
        {"container shorter than its header", too_short, 0, WIRE_INVALID, 0},
        {"oversized, known from the header", oversized, 0, WIRE_INVALID, 0},
        {"garbage", garbage, 0, WIRE_INVALID, 0},
        {"garbage, first byte only", garbage, 1, WIRE_INVALID, 0},
    };
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t len = c.keep ? c.keep : c.data.size();
        size_t frame_len = 0;
        EXPECT_EQ(wire_scan(c.data.data(), len, UBUS_MAX_MSGLEN, &frame_len), c.want);
        if (c.want_len) {
            EXPECT_EQ(frame_len, c.want_len);
        }
    }
}

// The limit is the container's, the header on top, as OpenWrt's ubusd counts
// (measured: it takes a frame of 1 MiB and 8 bytes, not one of 12).
TEST(UbusWireScan, AcceptsAFrameOfExactlyTheLimit) {
    bytes payload(UBUS_MAX_MSGLEN - 8, 0);
    bytes f = frame(UBUS_MSG_DATA, attr(UBUS_ATTR_UNSPEC, payload));
    ASSERT_EQ(f.size(), size_t(UBUS_MAX_MSGLEN) + UBUS_MSG_HEADER_LEN);
    size_t len = 0;
    EXPECT_EQ(wire_scan(f.data(), f.size(), UBUS_MAX_MSGLEN, &len), WIRE_FRAME);
    f.insert(f.end(), 4, 0);
    uint32_t over = UBUS_MAX_MSGLEN + 4;
    for (int i = 0; i < 4; i++)
        f[8 + i] = uint8_t(over >> (24 - 8 * i));
    EXPECT_EQ(wire_scan(f.data(), f.size(), UBUS_MAX_MSGLEN, &len), WIRE_INVALID);
}

TEST(UbusWireParse, AcceptsWellFormedMessages) {
    bytes data = cat({blobmsg(5, "n", {0, 0, 0, 7}), blobmsg(3, "msg", str("hi")),
                      blobmsg(2, "tbl", cat({blobmsg(1, "arr", blobmsg(7, "", {1}))})),
                      blobmsg(0, "nothing", {})});
    bytes f = frame(UBUS_MSG_INVOKE,
                    cat({attr(UBUS_ATTR_OBJID, {0, 0, 4, 1}), attr(UBUS_ATTR_METHOD, str("echo")),
                         attr(UBUS_ATTR_DATA, data)}));
    wire_message msg;
    ASSERT_TRUE(wire_parse(f.data(), f.size(), &msg));
    EXPECT_EQ(msg.type, UBUS_MSG_INVOKE);
    EXPECT_EQ(msg.seq, 7);
    EXPECT_EQ(msg.peer, 9u);
    EXPECT_EQ(wire_u32(msg.attr[UBUS_ATTR_OBJID]), 0x401u);
    EXPECT_STREQ(wire_string(msg.attr[UBUS_ATTR_METHOD]), "echo");
    EXPECT_EQ(wire_payload_len(msg.attr[UBUS_ATTR_DATA]), data.size());
    EXPECT_EQ(msg.attr[UBUS_ATTR_SIGNATURE], nullptr);
}

// Frames as the device's daemon sent them (captured from OpenWrt's ubusd):
// a call forwarded to an object, with the caller's user and group, and the
// ids of a new object, which come in a DATA message.
TEST(UbusWireParse, ReadsTheDevicesDaemonsFrames) {
    const bytes invoke = {
        0x00, 0x05, 0x00, 0x02, 0xe1, 0x51, 0x8a, 0xf7, 0x00, 0x00, 0x00, 0x40, 0x03, 0x00, 0x00,
        0x08, 0xdd, 0x6e, 0x20, 0x97, 0x04, 0x00, 0x00, 0x09, 'e',  'c',  'h',  'o',  0x00, 0x00,
        0x00, 0x00, 0x0c, 0x00, 0x00, 0x09, 'r',  'o',  'o',  't',  0x00, 0x00, 0x00, 0x00, 0x0d,
        0x00, 0x00, 0x09, 'r',  'o',  'o',  't',  0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x10,
        0x85, 0x00, 0x00, 0x0c, 0x00, 0x01, 'a',  0x00, 0x00, 0x00, 0x00, 0x01,
    };
    wire_message msg;
    ASSERT_TRUE(wire_parse(invoke.data(), invoke.size(), &msg));
    EXPECT_EQ(msg.type, UBUS_MSG_INVOKE);
    EXPECT_EQ(msg.peer, 0xe1518af7u);
    EXPECT_EQ(wire_u32(msg.attr[UBUS_ATTR_OBJID]), 0xdd6e2097u);
    EXPECT_STREQ(wire_string(msg.attr[UBUS_ATTR_METHOD]), "echo");
    EXPECT_STREQ(wire_string(msg.attr[UBUS_ATTR_USER]), "root");
    EXPECT_STREQ(wire_string(msg.attr[UBUS_ATTR_GROUP]), "root");
    EXPECT_EQ(wire_payload_len(msg.attr[UBUS_ATTR_DATA]), 12u);

    const bytes added = {0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x14, 0x03, 0x00, 0x00, 0x08, 0xdd, 0x6e, 0x20, 0x97,
                         0x05, 0x00, 0x00, 0x08, 0xb2, 0x36, 0xfc, 0x50};
    ASSERT_TRUE(wire_parse(added.data(), added.size(), &msg));
    EXPECT_EQ(msg.type, UBUS_MSG_DATA);
    EXPECT_EQ(wire_u32(msg.attr[UBUS_ATTR_OBJID]), 0xdd6e2097u);
    EXPECT_EQ(wire_u32(msg.attr[UBUS_ATTR_OBJTYPE]), 0xb236fc50u);
}

TEST(UbusWireParse, RefusesMalformedMessages) {
    auto data = [](const bytes &blobmsgs) { return attr(UBUS_ATTR_DATA, blobmsgs); };
    bytes nested = blobmsg(5, "n", {0, 0, 0, 1});
    for (int i = 0; i <= WIRE_MAX_DEPTH; i++)
        nested = blobmsg(2, "t", nested);
    bytes lying_inner = attr(UBUS_ATTR_OBJID, {0, 0, 0, 1});
    lying_inner[3] = 40; // claims more than the container holds

    struct parse_case {
        const char *name;
        bytes frame;
    };
    const parse_case cases[] = {
        {"unknown message type", frame(99, {})},
        {"unknown attribute id", frame(UBUS_MSG_LOOKUP, attr(60, {1, 2, 3, 4}))},
        {"user without NUL", frame(UBUS_MSG_INVOKE, attr(UBUS_ATTR_USER, {'r', 'o'}))},
        {"no_reply of 4 bytes", frame(UBUS_MSG_INVOKE, attr(UBUS_ATTR_NO_REPLY, {0, 0, 0, 1}))},
        {"attribute twice", frame(UBUS_MSG_LOOKUP, cat({attr(UBUS_ATTR_OBJPATH, str("a")),
                                                        attr(UBUS_ATTR_OBJPATH, str("b"))}))},
        {"inner length past the container", frame(UBUS_MSG_REMOVE_OBJECT, lying_inner)},
        {"inner length below a header", frame(UBUS_MSG_LOOKUP, {0, 0, 0, 2})},
        {"u32 of 2 bytes", frame(UBUS_MSG_REMOVE_OBJECT, attr(UBUS_ATTR_OBJID, {0, 1}))},
        {"string without NUL", frame(UBUS_MSG_LOOKUP, attr(UBUS_ATTR_OBJPATH, {'a', 'b'}))},
        {"string with a NUL inside",
         frame(UBUS_MSG_LOOKUP, attr(UBUS_ATTR_OBJPATH, {'a', 0, 'b', 0}))},
        {"extended message attribute",
         frame(UBUS_MSG_LOOKUP, blobmsg(UBUS_ATTR_OBJPATH, "x", str("a")))},
        {"data: unknown blobmsg type", frame(UBUS_MSG_DATA, data(blobmsg(12, "x", {})))},
        {"data: int32 of 3 bytes", frame(UBUS_MSG_DATA, data(blobmsg(5, "x", {0, 0, 1})))},
        {"data: bool of 2 bytes", frame(UBUS_MSG_DATA, data(blobmsg(7, "x", {0, 1})))},
        {"data: string without NUL", frame(UBUS_MSG_DATA, data(blobmsg(3, "x", {'a'})))},
        {"data: attribute without name header", frame(UBUS_MSG_DATA, data(attr(3, str("a"))))},
        {"data: name past the value", frame(UBUS_MSG_DATA, data({0x83, 0, 0, 8, 0, 200, 'a', 0}))},
        {"data: nested too deep", frame(UBUS_MSG_DATA, data(nested))},
        {"signature: lying inner length",
         frame(UBUS_MSG_ADD_OBJECT, attr(UBUS_ATTR_SIGNATURE, {0x82, 0, 0, 64, 0, 1, 'm', 0}))},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        wire_message msg;
        EXPECT_FALSE(wire_parse(c.frame.data(), c.frame.size(), &msg));
    }
}

TEST(UbusWireWriter, BuildsWhatTheParserAccepts) {
    wire_writer w(UBUS_MSG_ADD_OBJECT, 0x1234, 0xdeadbeef);
    w.put_string(UBUS_ATTR_OBJPATH, "wifi.roam");
    w.put_u32(UBUS_ATTR_OBJTYPE, 77);
    bytes sig = blobmsg(2, "m", blobmsg(5, "arg", {0, 0, 0, 3}));
    w.put_bytes(UBUS_ATTR_SIGNATURE, sig.data(), sig.size());
    const std::vector<uint8_t> *f = w.finish();
    ASSERT_NE(f, nullptr);
    size_t len = 0;
    ASSERT_EQ(wire_scan(f->data(), f->size(), UBUS_MAX_MSGLEN, &len), WIRE_FRAME);
    EXPECT_EQ(len, f->size());
    wire_message msg;
    ASSERT_TRUE(wire_parse(f->data(), f->size(), &msg));
    EXPECT_EQ(msg.seq, 0x1234);
    EXPECT_EQ(msg.peer, 0xdeadbeefu);
    EXPECT_STREQ(wire_string(msg.attr[UBUS_ATTR_OBJPATH]), "wifi.roam");
    EXPECT_EQ(wire_u32(msg.attr[UBUS_ATTR_OBJTYPE]), 77u);
}

// Written out by hand, so that the frame is checked against the protocol's
// byte order on every processor, not only against this machine's parser.
TEST(UbusWireWriter, FrameIsTheseBytesOnEveryProcessor) {
    wire_writer w(UBUS_MSG_ADD_OBJECT, 0x1234, 0xdeadbeef);
    w.put_string(UBUS_ATTR_OBJPATH, "ab");
    w.put_u32(UBUS_ATTR_OBJTYPE, 0x01020304);
    const std::vector<uint8_t> *f = w.finish();
    ASSERT_NE(f, nullptr);
    const bytes expected = {
        0x00, 0x06, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, // version, ADD_OBJECT, seq, peer
        0x00, 0x00, 0x00, 0x14,                         // the container: 20 bytes
        0x02, 0x00, 0x00, 0x07, 'a',  'b',  0x00, 0x00, // OBJPATH "ab", padding
        0x05, 0x00, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, // OBJTYPE u32
    };
    EXPECT_EQ(*f, expected);
}

TEST(UbusWireWriter, RefusesAFramePastTheLimit) {
    bytes big(UBUS_MAX_MSGLEN, 0);
    wire_writer at_limit(UBUS_MSG_DATA, 1, 1);
    at_limit.put_bytes(UBUS_ATTR_DATA, big.data(), big.size() - 8); // a container of the limit
    ASSERT_NE(at_limit.finish(), nullptr);
    EXPECT_EQ(at_limit.finish()->size(), size_t(UBUS_MAX_MSGLEN) + UBUS_MSG_HEADER_LEN);
    wire_writer w(UBUS_MSG_DATA, 1, 1);
    w.put_bytes(UBUS_ATTR_DATA, big.data(), big.size() - 4);
    EXPECT_EQ(w.finish(), nullptr);
}

} // namespace
