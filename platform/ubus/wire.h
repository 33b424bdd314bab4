// Frames of the host bus (layout in ubusmsg.h, constants in ubus_host.h): finding them in a byte
// stream, checking everything in them, and building them. Pure functions
// over bytes, shared by the client library and ubusd, so that a fuzzer can
// drive the same checks that guard both.
#pragma once

#include "ubus_host.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The frame header and the container's blob header: they give the length.
constexpr size_t WIRE_LENGTH_KNOWN = UBUS_MSG_HEADER_LEN + 4;

enum wire_scan_result {
    WIRE_INCOMPLETE, // more bytes are needed: *frame_len of them in all
    WIRE_FRAME,      // a whole frame of *frame_len bytes starts the data
    WIRE_INVALID,    // the header lies: the stream cannot be read further
};

// Looks at the front of a stream of len bytes. A frame is invalid when its
// version is unknown, its container is shorter than a blob header, its length
// is not a multiple of 4, or the container would pass max_len bytes (the
// header comes on top, as OpenWrt's ubusd counts); that is
// known from the first WIRE_LENGTH_KNOWN bytes, before the rest has arrived.
// For an incomplete frame *frame_len is how many bytes the front must have
// before the scan can say more: WIRE_LENGTH_KNOWN until they are in, then
// the whole frame's length. A reader that reads exactly that much never
// takes bytes of the next frame off the stream.
wire_scan_result wire_scan(const uint8_t *data, size_t len, size_t max_len, size_t *frame_len);

// Deepest nesting of tables and arrays in a message's data.
constexpr int WIRE_MAX_DEPTH = 32;

// True when len bytes hold a list of well-formed blobmsg attributes, using
// the whole range: named headers, known types with their exact value sizes,
// strings ending in NUL, containers nested at most depth levels.
bool wire_blobmsg_valid(const uint8_t *data, size_t len, int depth);

// One frame taken apart. attr[id] points at the blob header of the attribute
// with that id, or is null when absent. Pointers are into the frame.
struct wire_message {
    uint8_t type;
    uint16_t seq;
    uint32_t peer;
    const uint8_t *attr[UBUS_ATTR_MAX];
};

// Takes a whole frame (as delimited by wire_scan) apart and checks it: a
// known message type, known attribute ids at most once each, u32 attributes
// of 4 bytes, strings of exactly their text and NUL, data and signature that
// pass wire_blobmsg_valid, and children that fill the container exactly.
bool wire_parse(const uint8_t *frame, size_t len, wire_message *msg);

// Accessors for attributes that wire_parse accepted.
uint32_t wire_u32(const uint8_t *attr);
const char *wire_string(const uint8_t *attr);
const uint8_t *wire_payload(const uint8_t *attr);
size_t wire_payload_len(const uint8_t *attr);

// Big-endian words, as everywhere on the wire.
uint32_t wire_load32(const uint8_t *p);
void wire_store32(uint8_t *p, uint32_t v);

// Builds one frame. Attributes are appended in call order; finish() sets the
// container length and gives the frame, or null when the container would
// pass UBUS_MAX_MSGLEN.
class wire_writer {
  public:
    wire_writer(uint8_t type, uint16_t seq, uint32_t peer);

    void put_u32(int id, uint32_t value);
    void put_string(int id, const char *text);
    // An attribute whose payload is len bytes from data (a blobmsg list).
    void put_bytes(int id, const uint8_t *data, size_t len);

    const std::vector<uint8_t> *finish();

  private:
    std::vector<uint8_t> buf_;
    bool too_big_ = false;
};
