// Building raw blob messages in one growing buffer, and checking raw blob
// attributes received from a peer.
#include "libubox/blob.h"
#include "blob_check.h"
#include "blob_internal.h"

#include <errno.h>
#include <stdlib.h>

#define BLOB_INITIAL_SIZE 256

static size_t offset_of(const struct blob_buf *buf, const void *p) {
    return (size_t)((const char *)p - (const char *)buf->buf);
}

// The write position: the end of the innermost open attribute. Every outer
// open attribute ends where its open child begins.
static size_t used_bytes(const struct blob_buf *buf) {
    return offset_of(buf, buf->head) + blob_raw_len(buf->head);
}

static bool ensure_room(struct blob_buf *buf, size_t need) {
    if (need <= (size_t)buf->buflen)
        return true;
    size_t size = buf->buflen > 0 ? (size_t)buf->buflen : BLOB_INITIAL_SIZE;
    while (size < need)
        size *= 2;
    if (size > BLOB_ATTR_LEN_MASK + 1)
        size = BLOB_ATTR_LEN_MASK + 1;
    size_t head = buf->head ? offset_of(buf, buf->head) : 0;
    void *p = realloc(buf->buf, size);
    if (!p)
        return false;
    buf->buf = p;
    buf->buflen = (int)size;
    if (buf->head)
        buf->head = (struct blob_attr *)((char *)p + head);
    return true;
}

int blob_buf_init(struct blob_buf *buf, int id) {
    buf->head = NULL;
    if (!ensure_room(buf, sizeof(struct blob_attr)))
        return -ENOMEM;
    buf->head = (struct blob_attr *)buf->buf;
    blob__set_header(buf->head, ((uint32_t)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK,
                     sizeof(struct blob_attr));
    return 0;
}

void blob_buf_free(struct blob_buf *buf) {
    free(buf->buf);
    buf->buf = NULL;
    buf->head = NULL;
    buf->buflen = 0;
}

static void grow_head(struct blob_buf *buf, size_t by) {
    uint32_t word = blob__load32(&buf->head->id_len);
    blob__set_header(buf->head, word & ~BLOB_ATTR_LEN_MASK, blob_raw_len(buf->head) + by);
}

struct blob_attr *blob__start(struct blob_buf *buf, uint32_t id_flags, size_t raw_len,
                              bool account) {
    if (!buf->head || raw_len < sizeof(struct blob_attr))
        return NULL;
    size_t used = used_bytes(buf);
    // Bounding the whole message bounds every length inside it.
    if (raw_len > BLOB_ATTR_LEN_MASK || blob__pad(raw_len) > BLOB_ATTR_LEN_MASK - used)
        return NULL;
    if (!ensure_room(buf, used + blob__pad(raw_len)))
        return NULL;
    struct blob_attr *attr = (struct blob_attr *)((char *)buf->buf + used);
    memset(attr, 0, blob__pad(raw_len));
    blob__set_header(attr, id_flags, raw_len);
    if (account)
        grow_head(buf, blob__pad(raw_len));
    return attr;
}

void *blob__open(struct blob_buf *buf, struct blob_attr *attr, size_t parent_offset) {
    buf->head = attr;
    // +1 keeps the cookie of the top-level attribute (offset 0) non-NULL.
    return (void *)(uintptr_t)(parent_offset + 1);
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, size_t len) {
    uint32_t word = ((uint32_t)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
    struct blob_attr *attr = blob__start(buf, word, sizeof(struct blob_attr) + len, true);
    if (attr && len)
        memcpy(attr->data, ptr, len);
    return attr;
}

struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, size_t len) {
    if (!buf->head || !len || len % BLOB_ATTR_ALIGN)
        return NULL;
    size_t used = used_bytes(buf);
    if (len > BLOB_ATTR_LEN_MASK - used || !ensure_room(buf, used + len))
        return NULL;
    struct blob_attr *attr = (struct blob_attr *)((char *)buf->buf + used);
    memcpy(attr, ptr, len);
    grow_head(buf, len);
    return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id) {
    if (!buf->head)
        return NULL;
    size_t parent = offset_of(buf, buf->head);
    uint32_t word = ((uint32_t)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
    struct blob_attr *attr = blob__start(buf, word, sizeof(struct blob_attr), false);
    return attr ? blob__open(buf, attr, parent) : NULL;
}

void blob_nest_end(struct blob_buf *buf, void *cookie) {
    if (!cookie || !buf->head)
        return;
    size_t parent_offset = (uintptr_t)cookie - 1;
    size_t child_offset = offset_of(buf, buf->head);
    // Only the cookie of the innermost open attribute closes anything.
    if (parent_offset >= child_offset)
        return;
    struct blob_attr *parent = (struct blob_attr *)((char *)buf->buf + parent_offset);
    if (parent_offset + blob_raw_len(parent) != child_offset)
        return;
    size_t child_len = blob__pad(blob_raw_len(buf->head));
    buf->head = parent;
    grow_head(buf, child_len);
}

struct blob_attr *blob_memdup(const struct blob_attr *attr) {
    size_t len = blob_pad_len(attr);
    struct blob_attr *copy = (struct blob_attr *)malloc(len);
    if (copy)
        memcpy(copy, attr, len);
    return copy;
}

bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2) {
    if (!a1 || !a2)
        return a1 == a2;
    return blob_pad_len(a1) == blob_pad_len(a2) && memcmp(a1, a2, blob_pad_len(a1)) == 0;
}

bool blob_check_attr_len(const struct blob_attr *attr, size_t len) {
    if (!attr || len < sizeof(struct blob_attr))
        return false;
    size_t raw = blob_raw_len(attr);
    return raw >= sizeof(struct blob_attr) && raw <= len;
}

// True when the children of attr fill its payload exactly.
static bool children_fit(const struct blob_attr *attr) {
    const struct blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, attr, rem) {}
    return rem == 0;
}

static bool satisfies(const struct blob_attr_info *info, struct blob_attr *attr) {
    size_t len = blob_len(attr);
    static const size_t fixed[BLOB_ATTR_LAST] = {
        [BLOB_ATTR_INT8] = 1,  [BLOB_ATTR_INT16] = 2,  [BLOB_ATTR_INT32] = 4,
        [BLOB_ATTR_INT64] = 8, [BLOB_ATTR_DOUBLE] = 8,
    };
    if (info->type >= BLOB_ATTR_LAST)
        return false;
    if (fixed[info->type] && len != fixed[info->type])
        return false;
    if (info->type == BLOB_ATTR_STRING && (len == 0 || attr->data[len - 1] != '\0'))
        return false;
    if (info->type == BLOB_ATTR_NESTED && !children_fit(attr))
        return false;
    if (len < info->minlen || (info->maxlen && len > info->maxlen))
        return false;
    return !info->validate || info->validate(info, attr);
}

int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info,
               int max) {
    if (max <= 0)
        return 0;
    memset(data, 0, sizeof(*data) * (size_t)max);
    if (!attr)
        return 0;
    int found = 0;
    struct blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, attr, rem) {
        unsigned int id = blob_id(pos);
        if (id >= (unsigned int)max || data[id])
            continue;
        if (info && !satisfies(&info[id], pos))
            continue;
        data[id] = pos;
        found++;
    }
    if (rem != 0) {
        memset(data, 0, sizeof(*data) * (size_t)max);
        return -1;
    }
    return found;
}

int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                         const struct blob_attr_info *info, int max) {
    if (!blob_check_attr_len(attr, attr_len)) {
        if (max > 0)
            memset(data, 0, sizeof(*data) * (size_t)max);
        return -1;
    }
    return blob_parse(attr, data, info, max);
}
