// Fuzz target: what clients write to the bus daemon. The bytes are a stream
// of frames, cut the way ubusd cuts a client's input (wire_scan) and checked
// the way it checks them (wire_parse); each accepted frame goes to the
// daemon's router as if one of two clients had sent it, and a client that
// breaks the protocol is dropped and replaced, as ubusd does. Everything the
// router sends must be a frame that passes the same checks, addressed to a
// client that is connected; every request must get its answer (see
// check_answered); once every client has gone, no object is left.
//
// Input: one byte whose bits say which client sends each frame (bit i for
// the i-th frame, repeating every 8 frames), then the frames.
#include "fuzz_check.h"

#include "router.h"
#include "wire.h"

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

struct sent {
    uint32_t client;
    uint8_t type;
};

// Everything the router sends is checked as a client would have to read it.
class checking_io : public router_io {
  public:
    std::set<uint32_t> connected;
    std::vector<sent> frames; // since the last message was handled
    // Calls passed to an owner and not yet ended: (caller, sequence number)
    // to the owner.
    std::map<std::pair<uint32_t, uint16_t>, uint32_t> calls;

    void send(uint32_t client, const std::vector<uint8_t> &frame) override {
        FUZZ_CHECK(connected.count(client) == 1);
        size_t len = 0;
        FUZZ_CHECK(wire_scan(frame.data(), frame.size(), UBUS_MAX_MSGLEN, &len) == WIRE_FRAME);
        FUZZ_CHECK(len == frame.size());
        wire_message msg;
        FUZZ_CHECK(wire_parse(frame.data(), frame.size(), &msg));
        frames.push_back({client, msg.type});
        if (msg.type == UBUS_MSG_INVOKE)
            calls[{msg.peer, msg.seq}] = client;
    }
};

// Every request that the router takes gets its answer: a lookup or a ping
// ends in a status to the asker, publishing an object gives the sender its
// ids (DATA) and a status, withdrawing one gives one status, a call is
// either passed to the object's owner or answered to the caller at once,
// what the owner answers to a call reaches the caller, and every other
// message gets one status.
void check_answered(const wire_message &msg, uint32_t from, checking_io &io) {
    const std::vector<sent> &frames = io.frames;
    switch (msg.type) {
    case UBUS_MSG_LOOKUP:
    case UBUS_MSG_PING:
        FUZZ_CHECK(!frames.empty() && frames.back().client == from &&
                   frames.back().type == UBUS_MSG_STATUS);
        break;
    case UBUS_MSG_ADD_OBJECT:
        FUZZ_CHECK(!frames.empty() && frames.size() <= 2 && frames.back().client == from &&
                   frames.back().type == UBUS_MSG_STATUS);
        FUZZ_CHECK(frames.size() == 1 ||
                   (frames[0].client == from && frames[0].type == UBUS_MSG_DATA));
        break;
    case UBUS_MSG_REMOVE_OBJECT:
        FUZZ_CHECK(frames.size() == 1 && frames[0].client == from &&
                   frames[0].type == UBUS_MSG_STATUS);
        break;
    case UBUS_MSG_INVOKE:
        FUZZ_CHECK(frames.size() == 1);
        FUZZ_CHECK(frames[0].type == UBUS_MSG_INVOKE ||
                   (frames[0].client == from && frames[0].type == UBUS_MSG_STATUS));
        break;
    case UBUS_MSG_DATA:
    case UBUS_MSG_STATUS: {
        auto call = io.calls.find({msg.peer, msg.seq});
        if (call == io.calls.end() || call->second != from) {
            // Late, or not the owner's to answer: dropped.
            FUZZ_CHECK(frames.empty());
            break;
        }
        FUZZ_CHECK(frames.size() == 1 && frames[0].client == msg.peer &&
                   frames[0].type == msg.type);
        if (msg.type == UBUS_MSG_STATUS)
            io.calls.erase(call);
        break;
    }
    default:
        FUZZ_CHECK(frames.size() == 1 && frames[0].client == from &&
                   frames[0].type == UBUS_MSG_STATUS);
    }
}

uint32_t next_random(void *state) {
    auto *s = static_cast<uint64_t *>(state);
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    return uint32_t(*s >> 16);
}

uint32_t connect(router &r, checking_io &io) {
    const uint32_t id = r.client_add();
    FUZZ_CHECK(id >= UBUS_SYSTEM_OBJECT_MAX && io.connected.insert(id).second);
    r.client_greet(id);
    return id;
}

// Calls the client made are forgotten; callers waiting on its objects are
// told (the frames are checked like all others).
void disconnect(router &r, checking_io &io, uint32_t id) {
    io.connected.erase(id);
    r.client_remove(id);
    for (auto it = io.calls.begin(); it != io.calls.end();) {
        if (it->first.first == id || it->second == id)
            it = io.calls.erase(it);
        else
            ++it;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t senders = data[0];
    const uint8_t *stream = data + 1;
    const size_t len = size - 1;

    checking_io io;
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    router r(io, next_random, &seed);
    uint32_t client[2] = {connect(r, io), connect(r, io)};

    size_t off = 0;
    for (unsigned index = 0;; ++index) {
        size_t frame_len = 0;
        const wire_scan_result scan =
            wire_scan(stream + off, len - off, UBUS_MAX_MSGLEN, &frame_len);
        if (scan == WIRE_INCOMPLETE)
            break;
        const int who = (senders >> (index % 8)) & 1;
        if (scan == WIRE_INVALID) {
            // The rest of this client's stream cannot be read: ubusd drops it.
            disconnect(r, io, client[who]);
            break;
        }
        FUZZ_CHECK(frame_len >= UBUS_MSG_HEADER_LEN + 4 && frame_len <= len - off);
        FUZZ_CHECK(frame_len % 4 == 0);
        wire_message msg;
        io.frames.clear();
        if (!wire_parse(stream + off, frame_len, &msg) || !r.handle(client[who], msg)) {
            disconnect(r, io, client[who]);
            client[who] = connect(r, io);
        } else {
            check_answered(msg, client[who], io);
        }
        off += frame_len;
    }
    for (uint32_t id : std::set<uint32_t>(io.connected))
        disconnect(r, io, id);
    FUZZ_CHECK(r.object_count() == 0);
    return 0;
}
