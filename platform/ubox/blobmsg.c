// blobmsg: building named attributes, checking them, and parsing them
// against a policy.
#include "libubox/blobmsg.h"
#include "blob_check.h"
#include "blob_internal.h"

#include <errno.h>

static struct blob_attr *start_named(struct blob_buf *buf, int type, const char *name,
                                     size_t value_len, bool account, void **value) {
    size_t namelen = name ? strlen(name) : 0;
    if (namelen > UINT16_MAX || (unsigned int)type > BLOBMSG_TYPE_LAST)
        return NULL;
    size_t hdr = blobmsg_hdrlen(namelen);
    if (value_len > BLOB_ATTR_LEN_MASK)
        return NULL;
    uint32_t word = BLOB_ATTR_EXTENDED | ((uint32_t)type << BLOB_ATTR_ID_SHIFT);
    struct blob_attr *attr =
        blob__start(buf, word, sizeof(struct blob_attr) + hdr + value_len, account);
    if (!attr)
        return NULL;
    blob__store16(attr->data, (uint16_t)namelen);
    if (namelen)
        memcpy(attr->data + 2, name, namelen);
    *value = attr->data + hdr;
    return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len) {
    void *value;
    if (len && !data)
        return -1;
    if (!start_named(buf, type, name, len, true, &value))
        return -1;
    if (len)
        memcpy(value, data, len);
    return 0;
}

int blobmsg_add_blob(struct blob_buf *buf, const struct blob_attr *attr) {
    if (!attr)
        return -1;
    return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr), blobmsg_data(attr),
                             (unsigned int)blobmsg_data_len(attr));
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array) {
    if (!buf->head)
        return NULL;
    size_t parent = (size_t)((char *)buf->head - (char *)buf->buf);
    void *value;
    struct blob_attr *attr =
        start_named(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, false, &value);
    return attr ? blob__open(buf, attr, parent) : NULL;
}

uint64_t blobmsg_cast_u64(const struct blob_attr *attr) {
    if (!attr)
        return 0;
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT64:
        return blobmsg_get_u64(attr);
    case BLOBMSG_TYPE_INT32:
        return blobmsg_get_u32(attr);
    case BLOBMSG_TYPE_INT16:
        return blobmsg_get_u16(attr);
    case BLOBMSG_TYPE_INT8:
        return blobmsg_get_u8(attr);
    default:
        return 0;
    }
}

int64_t blobmsg_cast_s64(const struct blob_attr *attr) {
    if (!attr)
        return 0;
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT64:
        return (int64_t)blobmsg_get_u64(attr);
    case BLOBMSG_TYPE_INT32:
        return (int32_t)blobmsg_get_u32(attr);
    case BLOBMSG_TYPE_INT16:
        return (int16_t)blobmsg_get_u16(attr);
    case BLOBMSG_TYPE_INT8:
        return (int8_t)blobmsg_get_u8(attr);
    default:
        return 0;
    }
}

static bool check_list(const char *data, size_t len, unsigned int depth);

// attr lies within its buffer (its raw length is trusted from here on).
static bool check_one(const struct blob_attr *attr, bool name, unsigned int depth) {
    size_t len = blob_len(attr);
    if (!blob_is_extended(attr) || len < 2)
        return false;
    size_t namelen = blob__load16(attr->data);
    size_t hdr = blobmsg_hdrlen(namelen);
    if (hdr > len || attr->data[2 + namelen] != '\0' || (name && namelen == 0))
        return false;
    const char *value = attr->data + hdr;
    size_t value_len = len - hdr;
    switch (blob_id(attr)) {
    case BLOBMSG_TYPE_UNSPEC:
        return true;
    case BLOBMSG_TYPE_ARRAY:
    case BLOBMSG_TYPE_TABLE:
        return depth < BLOBMSG_MAX_DEPTH && check_list(value, value_len, depth + 1);
    case BLOBMSG_TYPE_STRING:
        return value_len > 0 && value[value_len - 1] == '\0';
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_DOUBLE:
        return value_len == 8;
    case BLOBMSG_TYPE_INT32:
        return value_len == 4;
    case BLOBMSG_TYPE_INT16:
        return value_len == 2;
    case BLOBMSG_TYPE_INT8:
        return value_len == 1;
    default:
        return false;
    }
}

// depth: the number of containers around the list.
static bool check_list(const char *data, size_t len, unsigned int depth) {
    const struct blob_attr *pos;
    size_t rem;
    rem = data ? len : 0;
    __blob_for_each_attr(pos, data, rem) {
        if (!check_one(pos, false, depth))
            return false;
    }
    return rem == 0;
}

bool blobmsg_check_untrusted(const void *data, size_t len) {
    if (!data)
        return len == 0;
    return check_list((const char *)data, len, 0);
}

bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len) {
    return blob_check_attr_len(attr, len) && check_one(attr, name, 0);
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name) {
    return attr && blob_raw_len(attr) >= sizeof(struct blob_attr) && check_one(attr, name, 0);
}

int blobmsg_check_array(const struct blob_attr *attr, int type) {
    if (!attr || !blobmsg_check_attr(attr, false))
        return -1;
    if (blobmsg_type(attr) != BLOBMSG_TYPE_ARRAY && blobmsg_type(attr) != BLOBMSG_TYPE_TABLE)
        return -1;
    int count = 0;
    const struct blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, attr, rem) {
        if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(pos) != type)
            return -1;
        count++;
    }
    return count;
}

static bool is_integer(int type) {
    return type == BLOBMSG_TYPE_INT8 || type == BLOBMSG_TYPE_INT16 || type == BLOBMSG_TYPE_INT32 ||
           type == BLOBMSG_TYPE_INT64;
}

static bool type_matches(enum blobmsg_type wanted, int type) {
    if (wanted == BLOBMSG_TYPE_UNSPEC)
        return true;
    if (wanted == BLOBMSG_CAST_INT64)
        return is_integer(type);
    return (int)wanted == type;
}

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len) {
    if (policy_len > 0)
        memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
    if (!data || !len)
        return -EINVAL;
    // The whole list is checked before anything is handed out, so that a
    // caller ignoring the result sees a malformed message as all missing.
    if (!check_list((const char *)data, len, 0))
        return -1;
    struct blob_attr *pos;
    size_t rem;
    rem = data ? len : 0;
    __blob_for_each_attr(pos, data, rem) {
        const char *name = blobmsg_name(pos);
        for (int i = 0; i < policy_len; i++) {
            if (tb[i] || !policy[i].name || strcmp(policy[i].name, name) != 0)
                continue;
            if (type_matches(policy[i].type, blobmsg_type(pos)))
                tb[i] = pos;
        }
    }
    return 0;
}
