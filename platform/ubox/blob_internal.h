// What blob.c offers blobmsg.c; not part of the library's interface.
#pragma once

#include "libubox/blob.h"

#define BLOB_HIDDEN __attribute__((visibility("hidden")))

// Unaligned big-endian loads and stores.
static inline uint16_t blob__load16(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)((b[0] << 8) | b[1]);
}

static inline uint32_t blob__load32(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline void blob__store16(void *p, uint16_t v) {
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

static inline void blob__store32(void *p, uint32_t v) {
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

static inline size_t blob__pad(size_t len) {
    return (len + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

// Sets an attribute's header word.
static inline void blob__set_header(struct blob_attr *attr, uint32_t id_flags, size_t raw_len) {
    blob__store32(&attr->id_len, id_flags | (uint32_t)raw_len);
}

// Starts a new attribute of raw_len bytes (header included) at the end of the
// innermost open attribute, zero-filled up to its padding, with its header
// written. account: add it to the open attribute's length now (false for an
// attribute that is opened as the new innermost one). NULL when the message
// would pass BLOB_ATTR_LEN_MASK bytes or memory runs out.
BLOB_HIDDEN struct blob_attr *blob__start(struct blob_buf *buf, uint32_t id_flags, size_t raw_len,
                                          bool account);

// Makes attr, just started unaccounted, the innermost open attribute and gives
// the cookie that closes it.
BLOB_HIDDEN void *blob__open(struct blob_buf *buf, struct blob_attr *attr, size_t parent_offset);
