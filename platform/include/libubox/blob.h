/*
 * blob: a tree of length-prefixed attributes in one flat buffer.
 *
 * Byte layout of one attribute (all numbers big-endian, no alignment needed
 * by the readers):
 *   bytes 0..3  header word: bit 31 = "extended" (has a blobmsg name header),
 *               bits 24..30 = id (type), bits 0..23 = total length including
 *               these 4 bytes (at most BLOB_ATTR_LEN_MASK)
 *   bytes 4..   payload, then zero padding up to a multiple of 4
 * A nested attribute's payload is a sequence of attributes, each taking its
 * padded length; a container's length always covers its children's padding.
 *
 * Untrusted input: the accessors and the iteration macros never read past the
 * attribute list they are given (an attribute that does not fit ends the
 * iteration), but the accessors trust an attribute's own length. Check bytes
 * from a peer first with blob_parse_untrusted() here, or blobmsg_parse() /
 * blobmsg_check_attr_len() in blobmsg.h (the host's own checks of a whole
 * buffer are in platform/ubox/blob_check.h).
 */
#ifndef LIBUBOX_BLOB_H
#define LIBUBOX_BLOB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raw attribute types for blob_attr_info. blobmsg has its own (blobmsg.h). */
enum {
    BLOB_ATTR_UNSPEC,
    BLOB_ATTR_NESTED,
    BLOB_ATTR_BINARY,
    BLOB_ATTR_STRING,
    BLOB_ATTR_INT8,
    BLOB_ATTR_INT16,
    BLOB_ATTR_INT32,
    BLOB_ATTR_INT64,
    BLOB_ATTR_DOUBLE,
    BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK 0x7f000000u
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffffu
#define BLOB_ATTR_ALIGN 4
#define BLOB_ATTR_EXTENDED 0x80000000u

/* Opaque: use the accessors. */
struct blob_attr {
    uint32_t id_len;
    char data[];
};

/* What blob_parse() accepts for one id. type is a BLOB_ATTR_* value
 * (UNSPEC: anything); minlen/maxlen bound the payload (maxlen 0: no bound);
 * validate, when set, has the last word. */
struct blob_attr_info {
    unsigned int type;
    unsigned int minlen;
    unsigned int maxlen;
    bool (*validate)(const struct blob_attr_info *info, struct blob_attr *attr);
};

/* A message being built. Zero it before the first blob_buf_init(); reuse it
 * after that; blob_buf_free() releases the storage. head is the message (the
 * top-level attribute) once every nested attribute has been closed. grow is
 * unused here: leave it zero. */
struct blob_buf {
    struct blob_attr *head;
    bool (*grow)(struct blob_buf *buf, int minlen);
    int buflen;
    void *buf;
};

/* Start of the payload. */
static inline void *blob_data(const struct blob_attr *attr) {
    return (void *)attr->data;
}

static inline unsigned int blob_id(const struct blob_attr *attr) {
    uint32_t id_len;
    memcpy(&id_len, &attr->id_len, sizeof(id_len));
    return (be32_to_cpu(id_len) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

static inline bool blob_is_extended(const struct blob_attr *attr) {
    uint32_t id_len;
    memcpy(&id_len, &attr->id_len, sizeof(id_len));
    return (be32_to_cpu(id_len) & BLOB_ATTR_EXTENDED) != 0;
}

/* Length including the header, without padding. */
static inline size_t blob_raw_len(const struct blob_attr *attr) {
    uint32_t id_len;
    memcpy(&id_len, &attr->id_len, sizeof(id_len));
    return be32_to_cpu(id_len) & BLOB_ATTR_LEN_MASK;
}

/* Payload length, without the header (0 for a header that lies below 4). */
static inline size_t blob_len(const struct blob_attr *attr) {
    size_t raw = blob_raw_len(attr);
    return raw < sizeof(struct blob_attr) ? 0 : raw - sizeof(struct blob_attr);
}

/* Length including header and padding: the step to the next attribute. */
static inline size_t blob_pad_len(const struct blob_attr *attr) {
    return (blob_raw_len(attr) + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

static inline struct blob_attr *blob_next(const struct blob_attr *attr) {
    return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

static inline uint8_t blob_get_u8(const struct blob_attr *attr) {
    return *(const uint8_t *)attr->data;
}

static inline uint16_t blob_get_u16(const struct blob_attr *attr) {
    uint16_t v;
    memcpy(&v, attr->data, sizeof(v));
    return be16_to_cpu(v);
}

static inline uint32_t blob_get_u32(const struct blob_attr *attr) {
    uint32_t v;
    memcpy(&v, attr->data, sizeof(v));
    return be32_to_cpu(v);
}

static inline uint64_t blob_get_u64(const struct blob_attr *attr) {
    uint64_t v;
    memcpy(&v, attr->data, sizeof(v));
    return be64_to_cpu(v);
}

static inline const char *blob_get_string(const struct blob_attr *attr) {
    return attr->data;
}

/* Iterates over the raw children of attr (NULL: none). pos: struct blob_attr *;
 * rem: size_t. Stops at the first child that does not fit: fewer than a
 * header's bytes left, a length below the header's, or more than rem bytes
 * with the padding. */
#define blob_for_each_attr(pos, attr, rem)                                                         \
    for ((rem) = (attr) ? blob_len(attr) : 0,                                                      \
        (pos) = (attr) ? (struct blob_attr *)blob_data(attr) : NULL;                               \
         (rem) >= sizeof(struct blob_attr) && blob_raw_len(pos) >= sizeof(struct blob_attr) &&     \
         blob_pad_len(pos) <= (rem);                                                               \
         (rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

/* The same, for a container attr that sits in a buffer of attr_len bytes:
 * no child at all when attr claims as much as that or more (as in OpenWrt's
 * libubox, where attr_len bounds the container, not its children). */
#define blob_for_each_attr_len(pos, attr, attr_len, rem)                                           \
    for ((rem) = (attr) ? blob_len(attr) : 0,                                                      \
        (pos) = (attr) ? (struct blob_attr *)blob_data(attr) : NULL;                               \
         (rem) < (size_t)(attr_len) && (rem) >= sizeof(struct blob_attr) &&                        \
         blob_raw_len(pos) >= sizeof(struct blob_attr) && blob_pad_len(pos) <= (rem);              \
         (rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

/* Over a bare list of attributes that starts at first and fills the rem
 * bytes the caller set: rem is what is left after the last whole one. */
#define __blob_for_each_attr(pos, first, rem)                                                      \
    for ((pos) = (struct blob_attr *)(first);                                                      \
         (rem) >= sizeof(struct blob_attr) && blob_raw_len(pos) >= sizeof(struct blob_attr) &&     \
         blob_pad_len(pos) <= (rem);                                                               \
         (rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

/* Resets buf and starts an empty top-level attribute with the given id.
 * Gives 0, or -ENOMEM. */
int blob_buf_init(struct blob_buf *buf, int id);
/* Frees the storage; buf can be initialised again. */
void blob_buf_free(struct blob_buf *buf);

/*
 * Builders: each appends to the innermost open attribute and gives the new
 * attribute, or NULL when out of memory or when the message would pass
 * BLOB_ATTR_LEN_MASK bytes. A returned pointer is valid until the next append.
 */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, size_t len);
/* Appends len bytes of ready-made attributes (len a multiple of 4). */
struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, size_t len);

static inline struct blob_attr *blob_put_string(struct blob_buf *buf, int id, const char *str) {
    return str ? blob_put(buf, id, str, strlen(str) + 1) : NULL;
}

static inline struct blob_attr *blob_put_u8(struct blob_buf *buf, int id, uint8_t val) {
    return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u16(struct blob_buf *buf, int id, uint16_t val) {
    val = cpu_to_be16(val);
    return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u32(struct blob_buf *buf, int id, uint32_t val) {
    val = cpu_to_be32(val);
    return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u64(struct blob_buf *buf, int id, uint64_t val) {
    val = cpu_to_be64(val);
    return blob_put(buf, id, &val, sizeof(val));
}

/* Opens a nested attribute; later appends go into it until blob_nest_end().
 * The cookie encodes an offset (not a pointer): just pass it back. NULL on
 * failure; blob_nest_end() ignores a NULL or foreign cookie. */
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);

/* A malloc'd copy of attr (header, payload and padding), or NULL. */
struct blob_attr *blob_memdup(const struct blob_attr *attr);
/* Same length and bytes (NULL equals only NULL). */
bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2);

/*
 * Validating entry points for bytes from a peer.
 *
 * blob_parse: fills data[0..max-1] with the first child of attr for each id
 * below max that satisfies info[id] (info NULL: any); children that do not
 * satisfy it read as missing. Type checks: STRING ends in NUL, INT8/16/32/64
 * and DOUBLE have exactly 1/2/4/8/8 bytes, NESTED holds a list of children
 * that fit exactly. Gives the number of entries filled, or -1 (data all NULL)
 * when the children do not exactly fill attr's payload.
 *
 * blob_parse_untrusted: blob_parse after checking that attr_len readable
 * bytes at attr hold attr's header and its whole length.
 */
int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info,
               int max);
int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                         const struct blob_attr_info *info, int max);

#ifdef __cplusplus
}
#endif

#endif
