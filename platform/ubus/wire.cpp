#include "wire.h"

#include <cstring>

namespace {

constexpr uint32_t EXTENDED = 0x80000000u;
constexpr uint32_t LEN_MASK = 0x00ffffffu;
constexpr size_t ATTR_HEADER = 4;

// blobmsg value types as the client libraries write them.
enum {
    T_UNSPEC = 0,
    T_ARRAY = 1,
    T_TABLE = 2,
    T_STRING = 3,
    T_INT64 = 4,
    T_INT32 = 5,
    T_INT16 = 6,
    T_INT8 = 7,
    T_DOUBLE = 8,
};

size_t pad4(size_t n) {
    return (n + 3) & ~size_t(3);
}

unsigned attr_id(const uint8_t *a) {
    return (wire_load32(a) >> 24) & 0x7f;
}
bool attr_extended(const uint8_t *a) {
    return (wire_load32(a) & EXTENDED) != 0;
}
size_t attr_raw_len(const uint8_t *a) {
    return wire_load32(a) & LEN_MASK;
}

// Calls check(attr) for each attribute of a list that must fill len bytes
// exactly (the last one may omit its padding). False at the first attribute
// that does not fit or that check refuses.
template <typename Check>
bool for_each_attr(const uint8_t *data, size_t len, Check check) {
    size_t off = 0;
    while (off < len) {
        if (len - off < ATTR_HEADER)
            return false;
        const uint8_t *a = data + off;
        size_t raw = attr_raw_len(a);
        if (raw < ATTR_HEADER || raw > len - off)
            return false;
        if (!check(a, raw - ATTR_HEADER))
            return false;
        size_t step = pad4(raw);
        if (step > len - off)
            break; // the last attribute without its padding
        off += step;
    }
    return true;
}

bool value_valid(int type, const uint8_t *value, size_t len, int depth) {
    switch (type) {
    case T_UNSPEC:
        return true;
    case T_ARRAY:
    case T_TABLE:
        return depth > 0 && wire_blobmsg_valid(value, len, depth - 1);
    case T_STRING:
        return len >= 1 && value[len - 1] == 0;
    case T_INT64:
    case T_DOUBLE:
        return len == 8;
    case T_INT32:
        return len == 4;
    case T_INT16:
        return len == 2;
    case T_INT8:
        return len == 1;
    default:
        return false;
    }
}

bool blobmsg_attr_valid(const uint8_t *a, size_t payload_len, int depth) {
    if (!attr_extended(a) || payload_len < 2)
        return false;
    const uint8_t *p = a + ATTR_HEADER;
    size_t name_len = (size_t(p[0]) << 8) | p[1];
    size_t hdr = pad4(2 + name_len + 1);
    if (hdr > payload_len || p[2 + name_len] != 0)
        return false;
    return value_valid(int(attr_id(a)), p + hdr, payload_len - hdr, depth);
}

bool string_valid(const uint8_t *value, size_t len) {
    return len >= 1 && std::memchr(value, 0, len) == value + len - 1;
}

bool message_attr_valid(const uint8_t *a, size_t len) {
    const uint8_t *value = a + ATTR_HEADER;
    switch (attr_id(a)) {
    case UBUS_ATTR_STATUS:
    case UBUS_ATTR_OBJID:
    case UBUS_ATTR_OBJTYPE:
    case UBUS_ATTR_TARGET:
        return len == 4;
    case UBUS_ATTR_ACTIVE:
    case UBUS_ATTR_NO_REPLY:
        return len == 1;
    case UBUS_ATTR_OBJPATH:
    case UBUS_ATTR_METHOD:
    case UBUS_ATTR_USER:
    case UBUS_ATTR_GROUP:
        return string_valid(value, len);
    case UBUS_ATTR_SIGNATURE:
    case UBUS_ATTR_DATA:
        return wire_blobmsg_valid(value, len, WIRE_MAX_DEPTH);
    case UBUS_ATTR_SUBSCRIBERS: // a list of plain blob attributes (ids)
        return for_each_attr(value, len, [](const uint8_t *, size_t) { return true; });
    default:
        return false;
    }
}

} // namespace

uint32_t wire_load32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void wire_store32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

wire_scan_result wire_scan(const uint8_t *data, size_t len, size_t max_len, size_t *frame_len) {
    if (len >= 1 && data[0] != UBUS_MSG_VERSION)
        return WIRE_INVALID;
    if (len < WIRE_LENGTH_KNOWN) {
        *frame_len = WIRE_LENGTH_KNOWN;
        return WIRE_INCOMPLETE;
    }
    const uint8_t *container = data + UBUS_MSG_HEADER_LEN;
    size_t raw = attr_raw_len(container);
    if (raw < ATTR_HEADER || raw % 4 != 0 || raw > max_len)
        return WIRE_INVALID;
    *frame_len = UBUS_MSG_HEADER_LEN + raw;
    return len < *frame_len ? WIRE_INCOMPLETE : WIRE_FRAME;
}

bool wire_blobmsg_valid(const uint8_t *data, size_t len, int depth) {
    return for_each_attr(data, len, [depth](const uint8_t *a, size_t payload_len) {
        return blobmsg_attr_valid(a, payload_len, depth);
    });
}

bool wire_parse(const uint8_t *frame, size_t len, wire_message *msg) {
    std::memset(msg, 0, sizeof(*msg));
    if (len < UBUS_MSG_HEADER_LEN + ATTR_HEADER || frame[0] != UBUS_MSG_VERSION)
        return false;
    const uint8_t *container = frame + UBUS_MSG_HEADER_LEN;
    if (attr_raw_len(container) != len - UBUS_MSG_HEADER_LEN || wire_load32(container) & ~LEN_MASK)
        return false;
    msg->type = frame[1];
    msg->seq = uint16_t((frame[2] << 8) | frame[3]);
    msg->peer = wire_load32(frame + 4);
    if (msg->type >= __UBUS_MSG_LAST)
        return false;
    return for_each_attr(container + ATTR_HEADER, len - UBUS_MSG_HEADER_LEN - ATTR_HEADER,
                         [msg](const uint8_t *a, size_t payload_len) {
                             unsigned id = attr_id(a);
                             if (attr_extended(a) || id >= UBUS_ATTR_MAX || msg->attr[id])
                                 return false;
                             if (!message_attr_valid(a, payload_len))
                                 return false;
                             msg->attr[id] = a;
                             return true;
                         });
}

uint32_t wire_u32(const uint8_t *attr) {
    return wire_load32(attr + ATTR_HEADER);
}

const char *wire_string(const uint8_t *attr) {
    return reinterpret_cast<const char *>(attr + ATTR_HEADER);
}

const uint8_t *wire_payload(const uint8_t *attr) {
    return attr + ATTR_HEADER;
}

size_t wire_payload_len(const uint8_t *attr) {
    return attr_raw_len(attr) - ATTR_HEADER;
}

wire_writer::wire_writer(uint8_t type, uint16_t seq, uint32_t peer)
    : buf_(UBUS_MSG_HEADER_LEN + ATTR_HEADER, 0) {
    buf_[0] = UBUS_MSG_VERSION;
    buf_[1] = type;
    buf_[2] = uint8_t(seq >> 8);
    buf_[3] = uint8_t(seq);
    wire_store32(&buf_[4], peer);
}

void wire_writer::put_bytes(int id, const uint8_t *data, size_t len) {
    size_t raw = ATTR_HEADER + len;
    if (raw > UBUS_MAX_MSGLEN || too_big_) {
        too_big_ = true;
        return;
    }
    size_t off = buf_.size();
    buf_.resize(off + pad4(raw), 0);
    wire_store32(&buf_[off], (uint32_t(id) << 24) | uint32_t(raw));
    if (len)
        std::memcpy(&buf_[off + ATTR_HEADER], data, len);
}

void wire_writer::put_u32(int id, uint32_t value) {
    uint8_t b[4];
    wire_store32(b, value);
    put_bytes(id, b, sizeof(b));
}

void wire_writer::put_string(int id, const char *text) {
    put_bytes(id, reinterpret_cast<const uint8_t *>(text), std::strlen(text) + 1);
}

const std::vector<uint8_t> *wire_writer::finish() {
    if (too_big_ || buf_.size() - UBUS_MSG_HEADER_LEN > UBUS_MAX_MSGLEN)
        return nullptr;
    wire_store32(&buf_[UBUS_MSG_HEADER_LEN], uint32_t(buf_.size() - UBUS_MSG_HEADER_LEN));
    return &buf_;
}
