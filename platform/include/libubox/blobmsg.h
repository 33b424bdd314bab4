/*
 * blobmsg: named, typed attributes on top of blob (the bus's message format).
 *
 * A blobmsg attribute is a blob attribute with the extended bit set and its id
 * a BLOBMSG_TYPE_* value. Its payload starts with a name header:
 *   2 bytes  name length N (big-endian), N bytes name, 1 NUL,
 *   zero padding so that the header takes a multiple of 4 bytes,
 * then the value: STRING = the text and its NUL; INT8/16/32/64 = 1/2/4/8 bytes
 * big-endian; DOUBLE = the 8 bytes of the IEEE-754 value, big-endian; UNSPEC =
 * nothing (null); TABLE and ARRAY = a list of blobmsg attributes (array
 * elements have an empty name).
 *
 * Bytes from a peer: blobmsg_parse() and blobmsg_check_attr_len() validate
 * everything they accept (every length, the name headers, the value sizes,
 * string terminators, nesting up to a bounded depth) and read
 * nothing outside the given range. The getters and blobmsg_for_each_attr then
 * are safe on what they accepted; on unchecked bytes they are not.
 */
#ifndef LIBUBOX_BLOBMSG_H
#define LIBUBOX_BLOBMSG_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "blob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name headers are padded to 1 << BLOBMSG_ALIGN bytes. */
#define BLOBMSG_ALIGN 2
#define BLOBMSG_PADDING(len) (((len) + (1 << BLOBMSG_ALIGN) - 1) & ~((1 << BLOBMSG_ALIGN) - 1))

enum blobmsg_type {
    BLOBMSG_TYPE_UNSPEC = 0,
    BLOBMSG_TYPE_ARRAY = 1,
    BLOBMSG_TYPE_TABLE = 2,
    BLOBMSG_TYPE_STRING = 3,
    BLOBMSG_TYPE_INT64 = 4,
    BLOBMSG_TYPE_INT32 = 5,
    BLOBMSG_TYPE_INT16 = 6,
    BLOBMSG_TYPE_INT8 = 7,
    BLOBMSG_TYPE_DOUBLE = 8,
    BLOBMSG_TYPE_LAST = BLOBMSG_TYPE_DOUBLE,
    BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
    /* policy only: any integer width */
    BLOBMSG_CAST_INT64 = 9
};

struct blobmsg_policy {
    const char *name;
    enum blobmsg_type type; /* UNSPEC: any type */
};

/* Bytes taken by a name header for a name of namelen bytes. */
static inline size_t blobmsg_hdrlen(size_t namelen) {
    return BLOBMSG_PADDING(2 + namelen + 1);
}

/* The name ("" for array elements and for attributes without a name). */
static inline const char *blobmsg_name(const struct blob_attr *attr) {
    return blob_is_extended(attr) ? attr->data + 2 : "";
}

static inline int blobmsg_type(const struct blob_attr *attr) {
    return (int)blob_id(attr);
}

/* Start of the value, after the name header. NULL-safe. */
static inline void *blobmsg_data(const struct blob_attr *attr) {
    if (!attr)
        return NULL;
    char *data = (char *)blob_data(attr);
    if (blob_is_extended(attr))
        data += blobmsg_hdrlen(blob_get_u16(attr));
    return data;
}

/* Length of the value. NULL-safe. */
static inline size_t blobmsg_data_len(const struct blob_attr *attr) {
    if (!attr)
        return 0;
    size_t hdr = (size_t)((char *)blobmsg_data(attr) - (char *)blob_data(attr));
    size_t len = blob_len(attr);
    return hdr > len ? 0 : len - hdr;
}

static inline size_t blobmsg_len(const struct blob_attr *attr) {
    return blobmsg_data_len(attr);
}

/* Iterates over the children of a table or array attribute (NULL: none).
 * pos: struct blob_attr *; rem: size_t. */
#define blobmsg_for_each_attr(pos, attr, rem)                                                      \
    for ((rem) = (attr) ? blobmsg_data_len(attr) : 0,                                              \
        (pos) = (attr) ? (struct blob_attr *)blobmsg_data(attr) : NULL;                            \
         (rem) >= sizeof(struct blob_attr) && blob_raw_len(pos) >= sizeof(struct blob_attr) &&     \
         blob_pad_len(pos) <= (rem);                                                               \
         (rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

/* Getters: NOT NULL-safe (check the tb[] entry first), except get_string. */
static inline uint8_t blobmsg_get_u8(const struct blob_attr *attr) {
    return *(const uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(const struct blob_attr *attr) {
    return blobmsg_get_u8(attr) != 0;
}

static inline uint16_t blobmsg_get_u16(const struct blob_attr *attr) {
    uint16_t v;
    memcpy(&v, blobmsg_data(attr), sizeof(v));
    return be16_to_cpu(v);
}

static inline uint32_t blobmsg_get_u32(const struct blob_attr *attr) {
    uint32_t v;
    memcpy(&v, blobmsg_data(attr), sizeof(v));
    return be32_to_cpu(v);
}

static inline uint64_t blobmsg_get_u64(const struct blob_attr *attr) {
    uint64_t v;
    memcpy(&v, blobmsg_data(attr), sizeof(v));
    return be64_to_cpu(v);
}

static inline double blobmsg_get_double(const struct blob_attr *attr) {
    uint64_t bits = blobmsg_get_u64(attr);
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

static inline char *blobmsg_get_string(const struct blob_attr *attr) {
    return attr ? (char *)blobmsg_data(attr) : NULL;
}

/* Any integer width, unsigned / sign-extended; 0 for NULL or a non-integer. */
uint64_t blobmsg_cast_u64(const struct blob_attr *attr);
int64_t blobmsg_cast_s64(const struct blob_attr *attr);

/*
 * Parses the attribute list data..data+len (the payload of a table, e.g.
 * blob_data(msg), blob_len(msg), or blobmsg_data() / blobmsg_data_len() of a
 * nested table). Zeroes tb[0..policy_len-1], then sets tb[i] to the first
 * attribute named policy[i].name whose type matches policy[i].type (UNSPEC:
 * any; BLOBMSG_CAST_INT64: any integer width). An attribute of another type
 * reads as missing; NULL-named policy entries are ignored.
 * Gives -EINVAL for NULL data or len 0 (tb all NULL), -1 when any attribute
 * in the list is malformed (tb all NULL again), otherwise 0.
 */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len);

/*
 * Validating entry points for bytes from a peer (the bus, a fuzzer).
 *
 * blobmsg_check_attr_len: len readable bytes start at attr; true when attr is
 * one well-formed blobmsg attribute within them. name: the name must not be
 * empty.
 *
 * blobmsg_check_attr: the same, trusting attr's own length (for attributes
 * already known to lie within their buffer).
 */
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);

/* Element count of an ARRAY or TABLE attribute whose elements all have the
 * given type (UNSPEC: any), or -1 (also for NULL or a non-container). */
int blobmsg_check_array(const struct blob_attr *attr, int type);

/* Builders: append to the innermost open table/array of buf. name may be NULL
 * (array elements). Give 0, or -1 (out of memory, name over 65535 bytes,
 * message over BLOB_ATTR_LEN_MASK bytes). */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len);

/* Copies a blobmsg attribute (name, type and value) into buf. */
int blobmsg_add_blob(struct blob_buf *buf, const struct blob_attr *attr);

static inline int blobmsg_buf_init(struct blob_buf *buf) {
    return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string) {
    if (!string)
        return -1;
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string,
                             (unsigned int)strlen(string) + 1);
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val) {
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val) {
    val = cpu_to_be16(val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, sizeof(val));
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val) {
    val = cpu_to_be32(val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, sizeof(val));
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val) {
    val = cpu_to_be64(val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, sizeof(val));
}

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val) {
    uint64_t bits;
    memcpy(&bits, &val, sizeof(bits));
    bits = cpu_to_be64(bits);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &bits, sizeof(bits));
}

/* Opens a table (array: true) named name; later adds go into it until it is
 * closed. The cookie encodes an offset, not a pointer: pass it back to the
 * close call. NULL on failure (closing NULL does nothing). */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name) {
    return blobmsg_open_nested(buf, name, false);
}

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name) {
    return blobmsg_open_nested(buf, name, true);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie) {
    blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie) {
    blob_nest_end(buf, cookie);
}

#ifdef __cplusplus
}
#endif

#endif
