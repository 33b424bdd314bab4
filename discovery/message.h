// The discovery datagrams on UDP 32200: a 14-byte header (big-endian, the
// 32-bit fields unaligned) and, for an announcement, the Base64 text of the
// record guarded by a CRC-32 of that text.
//
//   offset 0  magic   FE DC BA FF
//          4  version 1 when sent, never examined on receipt
//          5  type    1 request, 2 announcement
//          6  length  L, payload bytes after the header
//         10  crc     CRC-32 of the L payload bytes, 0 when L is 0
//         14  payload Base64 text, no terminating zero byte
#pragma once

#include "counters.h"

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t discovery_header_size = 14;
constexpr uint8_t discovery_type_request = 1;
constexpr uint8_t discovery_type_announcement = 2;
// A receiver reads at most this much of a datagram.
constexpr size_t discovery_receive_limit = 1024;

using discovery_request = std::array<unsigned char, discovery_header_size>;

// The request: FE DC BA FF 01 01 and eight zero bytes.
discovery_request build_request();

// The announcement carrying json (the record's JSON text, zero-terminated):
// header, then its Base64 text. Gives a newly allocated datagram of
// 14 + L bytes (no terminator) and sets *size, or null when memory ran out
// or the text is too long for the 32-bit length. The caller frees it with
// free().
unsigned char *build_announcement(const char *json, size_t *size);

// What check_message found in an acceptable datagram. payload points into
// the checked bytes: from offset 14 up to the first zero byte or the end of
// the datagram, whichever comes first; payload_length counts it, so it is
// never read past the datagram.
struct discovery_message {
    uint8_t type;
    const char *payload;
    size_t payload_length;
    discovery_drop drop; // on discard: the check that failed
};

// Checks size received bytes: at least 14, the magic, and when L is not 0,
// L within the bytes after the header and the CRC of those L bytes. Gives 0
// and fills *out when the datagram is acceptable, -1 to discard it (only
// out->drop is set then). Reads nothing beyond data + size.
int check_message(const unsigned char *data, size_t size, discovery_message *out);
