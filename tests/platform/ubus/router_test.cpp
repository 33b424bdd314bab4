// The bus daemon's routing decisions, driven directly: who gets which frame,
// and what a client may not do to another's calls.
#include "ubusd/router.h"

#include <libubus.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct sent {
    uint32_t client;
    std::vector<uint8_t> frame;
    wire_message msg;
};

class recorder : public router_io {
  public:
    void send(uint32_t client, const std::vector<uint8_t> &frame) override {
        out.push_back({client, frame, {}});
        ASSERT_TRUE(wire_parse(out.back().frame.data(), frame.size(), &out.back().msg));
    }
    std::vector<sent> take() {
        std::vector<sent> v;
        v.swap(out);
        for (sent &s : v) // the pointers into the frame moved with it
            wire_parse(s.frame.data(), s.frame.size(), &s.msg);
        return v;
    }
    std::vector<sent> out;
};

uint32_t counting(void *state) {
    return (*static_cast<uint32_t *>(state) += 0x1000);
}

class UbusdRouter : public ::testing::Test {
  protected:
    UbusdRouter() : r(io, counting, &seed) {}

    bool handle(uint32_t from, wire_writer &w) {
        const std::vector<uint8_t> *f = w.finish();
        wire_message msg;
        EXPECT_TRUE(wire_parse(f->data(), f->size(), &msg));
        return r.handle(from, msg);
    }

    // Publishes path with an empty signature, as the libraries publish an
    // object with a type.
    uint32_t add_object(uint32_t owner, const char *path) {
        wire_writer w(UBUS_MSG_ADD_OBJECT, 1, 0);
        w.put_string(UBUS_ATTR_OBJPATH, path);
        w.put_bytes(UBUS_ATTR_SIGNATURE, nullptr, 0);
        EXPECT_TRUE(handle(owner, w));
        // The ids in a DATA message, then the status, as the device's daemon
        // answers and its library expects.
        std::vector<sent> s = io.take();
        EXPECT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].msg.type, UBUS_MSG_DATA);
        EXPECT_TRUE(s[0].msg.attr[UBUS_ATTR_OBJTYPE]);
        EXPECT_EQ(s[1].msg.type, UBUS_MSG_STATUS);
        EXPECT_EQ(wire_u32(s[1].msg.attr[UBUS_ATTR_STATUS]), 0u);
        return wire_u32(s[0].msg.attr[UBUS_ATTR_OBJID]);
    }

    void invoke(uint32_t caller, uint16_t seq, uint32_t object) {
        wire_writer w(UBUS_MSG_INVOKE, seq, 0);
        w.put_u32(UBUS_ATTR_OBJID, object);
        w.put_string(UBUS_ATTR_METHOD, "m");
        EXPECT_TRUE(handle(caller, w));
    }

    bool reply(uint32_t from, uint8_t type, uint32_t caller, uint16_t seq, int status = 0) {
        wire_writer w(type, seq, caller);
        if (type == UBUS_MSG_STATUS)
            w.put_u32(UBUS_ATTR_STATUS, uint32_t(status));
        w.put_bytes(UBUS_ATTR_DATA, nullptr, 0);
        return handle(from, w);
    }

    uint32_t seed = 0;
    recorder io;
    router r;
};

TEST_F(UbusdRouter, CallGoesToTheOwnerAndRepliesBackToTheCaller) {
    uint32_t caller = r.client_add(), owner = r.client_add();
    uint32_t obj = add_object(owner, "o");
    invoke(caller, 9, obj);
    std::vector<sent> s = io.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].client, owner);
    EXPECT_EQ(s[0].msg.type, UBUS_MSG_INVOKE);
    EXPECT_EQ(s[0].msg.peer, caller);
    EXPECT_EQ(s[0].msg.seq, 9);

    EXPECT_TRUE(reply(owner, UBUS_MSG_DATA, caller, 9));
    EXPECT_TRUE(reply(owner, UBUS_MSG_STATUS, caller, 9, 4));
    s = io.take();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].client, caller);
    EXPECT_EQ(s[0].msg.type, UBUS_MSG_DATA);
    EXPECT_EQ(s[1].msg.type, UBUS_MSG_STATUS);
    EXPECT_EQ(wire_u32(s[1].msg.attr[UBUS_ATTR_STATUS]), 4u);

    EXPECT_TRUE(reply(owner, UBUS_MSG_STATUS, caller, 9)); // the call is over
    EXPECT_TRUE(io.take().empty());
}

TEST_F(UbusdRouter, OnlyTheOwnerMayAnswerACall) {
    uint32_t caller = r.client_add(), owner = r.client_add(), other = r.client_add();
    invoke(caller, 3, add_object(owner, "o"));
    io.take();
    EXPECT_TRUE(reply(other, UBUS_MSG_DATA, caller, 3));
    EXPECT_TRUE(reply(other, UBUS_MSG_STATUS, caller, 3));
    EXPECT_TRUE(io.take().empty());
    EXPECT_TRUE(reply(owner, UBUS_MSG_STATUS, caller, 3, 0));
    EXPECT_EQ(io.take().size(), 1u);
}

TEST_F(UbusdRouter, PartiesLeaving) {
    uint32_t caller = r.client_add(), owner = r.client_add();
    uint32_t obj = add_object(owner, "o");
    invoke(caller, 1, obj);
    invoke(caller, 2, obj);
    io.take();

    r.client_remove(owner); // both waiting calls learn it at once
    std::vector<sent> s = io.take();
    ASSERT_EQ(s.size(), 2u);
    for (const sent &x : s) {
        EXPECT_EQ(x.client, caller);
        EXPECT_EQ(wire_u32(x.msg.attr[UBUS_ATTR_STATUS]), uint32_t(UBUS_STATUS_NO_DATA));
    }
    EXPECT_EQ(r.object_count(), 0u);

    uint32_t owner2 = r.client_add();
    invoke(caller, 5, add_object(owner2, "o"));
    io.take();
    r.client_remove(caller);
    EXPECT_TRUE(reply(owner2, UBUS_MSG_STATUS, caller, 5));
    EXPECT_TRUE(io.take().empty()) << "nothing for a caller that left";
}

TEST_F(UbusdRouter, ObjectsOfOthersCannotBeRemoved) {
    uint32_t a = r.client_add(), b = r.client_add();
    uint32_t obj = add_object(a, "o");
    wire_writer w(UBUS_MSG_REMOVE_OBJECT, 4, 0);
    w.put_u32(UBUS_ATTR_OBJID, obj);
    EXPECT_TRUE(handle(b, w));
    std::vector<sent> s = io.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(wire_u32(s[0].msg.attr[UBUS_ATTR_STATUS]), uint32_t(UBUS_STATUS_NOT_FOUND));
    EXPECT_EQ(r.object_count(), 1u);
}

// What the device's daemon answers with a status (measured against it), the
// host daemon answers with the same status; subscriptions, which only the
// device's daemon serves, get "not supported". A status that is no status
// still ends the client.
TEST_F(UbusdRouter, MessagesAnsweredWithAStatus) {
    struct {
        const char *name;
        uint8_t type;
        int attr; // one u32 (OBJID) or string (METHOD, OBJPATH) attribute, or 0
        const char *text;
        uint32_t status;
    } cases[] = {
        {"hello from a client", UBUS_MSG_HELLO, 0, nullptr, UBUS_STATUS_INVALID_COMMAND},
        {"invoke without a method", UBUS_MSG_INVOKE, UBUS_ATTR_OBJID, nullptr,
         UBUS_STATUS_INVALID_ARGUMENT},
        {"invoke without an object", UBUS_MSG_INVOKE, UBUS_ATTR_METHOD, "m",
         UBUS_STATUS_INVALID_ARGUMENT},
        {"remove without an id", UBUS_MSG_REMOVE_OBJECT, 0, nullptr, UBUS_STATUS_INVALID_ARGUMENT},
        {"lookup of an empty path", UBUS_MSG_LOOKUP, UBUS_ATTR_OBJPATH, "",
         UBUS_STATUS_INVALID_ARGUMENT},
        {"subscribe", UBUS_MSG_SUBSCRIBE, UBUS_ATTR_OBJID, nullptr, UBUS_STATUS_NOT_SUPPORTED},
        {"notify", UBUS_MSG_NOTIFY, UBUS_ATTR_OBJID, nullptr, UBUS_STATUS_NOT_SUPPORTED},
        {"monitor", UBUS_MSG_MONITOR, 0, nullptr, UBUS_STATUS_NOT_SUPPORTED},
    };
    uint32_t a = r.client_add();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire_writer w(c.type, 7, 0);
        if (c.attr && c.text)
            w.put_string(c.attr, c.text);
        else if (c.attr)
            w.put_u32(c.attr, 5);
        EXPECT_TRUE(handle(a, w));
        std::vector<sent> s = io.take();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].client, a);
        EXPECT_EQ(s[0].msg.type, UBUS_MSG_STATUS);
        EXPECT_EQ(s[0].msg.seq, 7);
        EXPECT_EQ(wire_u32(s[0].msg.attr[UBUS_ATTR_STATUS]), c.status);
    }
    wire_writer no_status(UBUS_MSG_STATUS, 1, 0);
    EXPECT_FALSE(handle(a, no_status));
}

// A ping is answered with its own attributes, then status 0.
TEST_F(UbusdRouter, PingEchoesItsAttributes) {
    uint32_t a = r.client_add();
    wire_writer w(UBUS_MSG_PING, 3, 0);
    w.put_string(UBUS_ATTR_OBJPATH, "x");
    EXPECT_TRUE(handle(a, w));
    std::vector<sent> s = io.take();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].msg.type, UBUS_MSG_DATA);
    ASSERT_TRUE(s[0].msg.attr[UBUS_ATTR_OBJPATH]);
    EXPECT_STREQ(wire_string(s[0].msg.attr[UBUS_ATTR_OBJPATH]), "x");
    EXPECT_EQ(s[1].msg.type, UBUS_MSG_STATUS);
    EXPECT_EQ(wire_u32(s[1].msg.attr[UBUS_ATTR_STATUS]), 0u);
}

// An object's type, as the device's daemon gives it (measured against it): a
// signature makes a new type, whose id comes back; naming a known type (of
// any client) shares it and its signature, without the id coming back; an
// unknown type, or neither, gives an object without a type, which lookups
// do not list, though it holds its path.
TEST_F(UbusdRouter, ObjectTypesAndWhatLookupsList) {
    uint32_t a = r.client_add(), b = r.client_add();
    struct {
        const char *path;
        uint32_t owner;
        bool signature;
        int type; // 0: none, 1: the first object's type, 2: an unknown one
        bool type_back, listed;
    } cases[] = {
        {"typed", a, true, 0, true, true},
        {"shared", b, false, 1, false, true},
        {"unknown type", a, true, 2, false, false},
        {"no type", a, false, 0, false, false},
    };
    uint32_t first_type = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        wire_writer w(UBUS_MSG_ADD_OBJECT, 1, 0);
        w.put_string(UBUS_ATTR_OBJPATH, c.path);
        if (c.type)
            w.put_u32(UBUS_ATTR_OBJTYPE, c.type == 1 ? first_type : 0x7777);
        if (c.signature) {
            const uint8_t method[] = {0x82, 0, 0, 8, 0, 1, 'm', 0}; // table "m", empty
            w.put_bytes(UBUS_ATTR_SIGNATURE, method, sizeof(method));
        }
        EXPECT_TRUE(handle(c.owner, w));
        std::vector<sent> s = io.take();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].msg.type, UBUS_MSG_DATA);
        ASSERT_TRUE(s[0].msg.attr[UBUS_ATTR_OBJID]);
        EXPECT_EQ(s[0].msg.attr[UBUS_ATTR_OBJTYPE] != nullptr, c.type_back);
        if (!first_type && s[0].msg.attr[UBUS_ATTR_OBJTYPE])
            first_type = wire_u32(s[0].msg.attr[UBUS_ATTR_OBJTYPE]);

        wire_writer lookup(UBUS_MSG_LOOKUP, 2, 0);
        lookup.put_string(UBUS_ATTR_OBJPATH, c.path);
        EXPECT_TRUE(handle(a, lookup));
        s = io.take();
        ASSERT_EQ(s.size(), c.listed ? 2u : 1u);
        if (c.listed) {
            EXPECT_EQ(wire_u32(s[0].msg.attr[UBUS_ATTR_OBJTYPE]), first_type);
            EXPECT_EQ(wire_payload_len(s[0].msg.attr[UBUS_ATTR_SIGNATURE]), 8u); // the type's
        }
        wire_writer again(UBUS_MSG_ADD_OBJECT, 3, 0);
        again.put_string(UBUS_ATTR_OBJPATH, c.path);
        again.put_bytes(UBUS_ATTR_SIGNATURE, nullptr, 0);
        EXPECT_TRUE(handle(b, again));
        s = io.take();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(wire_u32(s[0].msg.attr[UBUS_ATTR_STATUS]),
                  uint32_t(UBUS_STATUS_INVALID_ARGUMENT));
    }
}

uint32_t scripted(void *state) {
    static const uint32_t ids[] = {5, 1023, 0x5000, 0x5000, 0x6000, 0x7000};
    return ids[(*static_cast<uint32_t *>(state))++ % 6];
}

TEST(UbusdRouterIds, AboveTheDaemonsOwnAndUnique) {
    recorder io;
    uint32_t state = 0;
    router r(io, scripted, &state);
    EXPECT_EQ(r.client_add(), 0x5000u);
    EXPECT_EQ(r.client_add(), 0x6000u);
}

} // namespace
