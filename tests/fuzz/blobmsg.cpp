// Fuzz target: the argument table of a bus message as raw bytes, the way a
// method handler receives it. blobmsg_parse with a policy of every type must
// agree with blobmsg_check_untrusted, hand out only attributes of the
// policy's name and type (the first such one), and hand out nothing from a
// malformed table. What passes the check must be safe to walk, read, copy
// into a new message that reads the same, format as JSON, and must pass the
// bus daemon's own check too. The same bytes read as one raw blob attribute
// drive blob_parse with every raw type.
#include "blob_check.h"
#include "fuzz_check.h"

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}
#include "wire.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const blobmsg_policy policy[] = {
    {"a", BLOBMSG_TYPE_UNSPEC},
    {"b", BLOBMSG_TYPE_ARRAY},
    {"c", BLOBMSG_TYPE_TABLE},
    {"d", BLOBMSG_TYPE_STRING},
    {"e", BLOBMSG_TYPE_INT64},
    {"f", BLOBMSG_TYPE_INT32},
    {"g", BLOBMSG_TYPE_INT16},
    {"h", BLOBMSG_TYPE_INT8},
    {"i", BLOBMSG_TYPE_DOUBLE},
    {"j", BLOBMSG_CAST_INT64},
    // One name under every type: each entry takes the first attribute of
    // that name whose type fits it.
    {"x", BLOBMSG_TYPE_UNSPEC},
    {"x", BLOBMSG_TYPE_ARRAY},
    {"x", BLOBMSG_TYPE_TABLE},
    {"x", BLOBMSG_TYPE_STRING},
    {"x", BLOBMSG_TYPE_INT64},
    {"x", BLOBMSG_TYPE_INT32},
    {"x", BLOBMSG_TYPE_INT16},
    {"x", BLOBMSG_TYPE_INT8},
    {"x", BLOBMSG_TYPE_DOUBLE},
    {"x", BLOBMSG_CAST_INT64},
    {nullptr, BLOBMSG_TYPE_STRING},
};
constexpr int policy_count = int(sizeof policy / sizeof policy[0]);

bool is_integer(int type) {
    return type == BLOBMSG_TYPE_INT8 || type == BLOBMSG_TYPE_INT16 || type == BLOBMSG_TYPE_INT32 ||
           type == BLOBMSG_TYPE_INT64;
}

bool fits_policy(const blobmsg_policy &p, const blob_attr *a) {
    if (p.type == BLOBMSG_TYPE_UNSPEC)
        return true;
    if (p.type == BLOBMSG_CAST_INT64)
        return is_integer(blobmsg_type(a));
    return blobmsg_type(a) == int(p.type);
}

// Reads the value the way a handler would, after the check accepted it.
void read_value(const blob_attr *a) {
    const size_t len = blobmsg_data_len(a);
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_STRING: {
        const char *s = blobmsg_get_string(a);
        FUZZ_CHECK(s && len > 0 && s[len - 1] == '\0' && strlen(s) < len);
        break;
    }
    case BLOBMSG_TYPE_INT8:
        FUZZ_CHECK(len == 1 && blobmsg_cast_u64(a) == blobmsg_get_u8(a));
        (void)blobmsg_get_bool(a);
        break;
    case BLOBMSG_TYPE_INT16:
        FUZZ_CHECK(len == 2 && blobmsg_cast_u64(a) == blobmsg_get_u16(a));
        FUZZ_CHECK(blobmsg_cast_s64(a) == int16_t(blobmsg_get_u16(a)));
        break;
    case BLOBMSG_TYPE_INT32:
        FUZZ_CHECK(len == 4 && blobmsg_cast_u64(a) == blobmsg_get_u32(a));
        FUZZ_CHECK(blobmsg_cast_s64(a) == int32_t(blobmsg_get_u32(a)));
        break;
    case BLOBMSG_TYPE_INT64:
        FUZZ_CHECK(len == 8 && blobmsg_cast_u64(a) == blobmsg_get_u64(a));
        break;
    case BLOBMSG_TYPE_DOUBLE:
        FUZZ_CHECK(len == 8);
        (void)blobmsg_get_double(a);
        break;
    default:
        FUZZ_CHECK(blobmsg_cast_u64(a) == 0 && blobmsg_cast_s64(a) == 0);
        break;
    }
}

// A description of a checked list that two equal messages share: types,
// names as readers see them, value bytes, children.
void describe(std::string &out, const void *data, size_t len, int depth) {
    FUZZ_CHECK(depth <= BLOBMSG_MAX_DEPTH);
    const blob_attr *pos;
    size_t rem;
    rem = data ? len : 0;
    __blob_for_each_attr(pos, data, rem) {
        FUZZ_CHECK(blobmsg_check_attr(pos, false));
        read_value(pos);
        const int type = blobmsg_type(pos);
        out += char('0' + type);
        out += blobmsg_name(pos);
        out += '\0';
        if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) {
            int children = 0;
            const blob_attr *child;
            size_t child_rem;
            blobmsg_for_each_attr(child, pos, child_rem) {
                ++children;
            }
            FUZZ_CHECK(child_rem == 0);
            FUZZ_CHECK(blobmsg_check_array(pos, BLOBMSG_TYPE_UNSPEC) == children);
            out += '(';
            describe(out, blobmsg_data(pos), blobmsg_data_len(pos), depth + 1);
            out += ')';
        } else {
            FUZZ_CHECK(blobmsg_check_array(pos, BLOBMSG_TYPE_UNSPEC) == -1);
            out += std::to_string(blobmsg_data_len(pos));
            out += ':';
            out.append(static_cast<const char *>(blobmsg_data(pos)), blobmsg_data_len(pos));
        }
    }
    FUZZ_CHECK(rem == 0);
}

void copy_list(blob_buf *b, const void *data, size_t len) {
    const blob_attr *pos;
    size_t rem;
    rem = data ? len : 0;
    __blob_for_each_attr(pos, data, rem) {
        const int type = blobmsg_type(pos);
        if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) {
            void *cookie = blobmsg_open_nested(b, blobmsg_name(pos), type == BLOBMSG_TYPE_ARRAY);
            FUZZ_CHECK(cookie);
            copy_list(b, blobmsg_data(pos), blobmsg_data_len(pos));
            blobmsg_close_table(b, cookie);
        } else {
            FUZZ_CHECK(blobmsg_add_field(b, type, blobmsg_name(pos), blobmsg_data(pos),
                                         unsigned(blobmsg_data_len(pos))) == 0);
        }
    }
}

void check_parse(uint8_t *data, size_t size, bool valid) {
    blob_attr *tb[policy_count];
    const int rc = blobmsg_parse(policy, policy_count, tb, data, unsigned(size));
    if (size == 0)
        FUZZ_CHECK(rc == -EINVAL);
    else
        FUZZ_CHECK(rc == (valid ? 0 : -1));
    for (int i = 0; i < policy_count; ++i) {
        if (rc != 0) {
            FUZZ_CHECK(tb[i] == nullptr);
            continue;
        }
        const blob_attr *first = nullptr;
        const blob_attr *pos;
        size_t rem;
        rem = data ? size : 0;
        __blob_for_each_attr(pos, data, rem) {
            if (!first && policy[i].name && strcmp(policy[i].name, blobmsg_name(pos)) == 0 &&
                fits_policy(policy[i], pos))
                first = pos;
        }
        FUZZ_CHECK(tb[i] == first);
        if (tb[i])
            read_value(tb[i]);
    }
}

void check_copy(const uint8_t *data, size_t size) {
    std::string original;
    describe(original, data, size, 0);

    blob_buf b{};
    FUZZ_CHECK(blobmsg_buf_init(&b) == 0);
    copy_list(&b, data, size);
    FUZZ_CHECK(blobmsg_check_untrusted(blob_data(b.head), blob_len(b.head)));
    std::string copy;
    describe(copy, blob_data(b.head), blob_len(b.head), 0);
    FUZZ_CHECK(copy == original);

    char *json = blobmsg_format_json(b.head, true);
    FUZZ_CHECK(json);
    free(json);
    json = blobmsg_format_json_indent(b.head, true, 0);
    FUZZ_CHECK(json);
    free(json);
    blob_buf_free(&b);
}

// The bytes as one raw attribute, with a rule for every raw type.
bool raw_rule(const blob_attr_info *, blob_attr *) {
    return true;
}

void check_raw(uint8_t *data, size_t size) {
    blob_attr *attr = reinterpret_cast<blob_attr *>(data);
    const bool fits = size >= sizeof(blob_attr) && blob_raw_len(attr) >= sizeof(blob_attr) &&
                      blob_raw_len(attr) <= size;
    FUZZ_CHECK(blob_check_attr_len(size ? attr : nullptr, size) == fits);

    blob_attr_info info[BLOB_ATTR_LAST] = {};
    for (unsigned id = 0; id < BLOB_ATTR_LAST; ++id) {
        info[id].type = id;
        info[id].validate = raw_rule;
    }
    info[BLOB_ATTR_BINARY].minlen = 1;
    info[BLOB_ATTR_BINARY].maxlen = 16;
    blob_attr *tb[BLOB_ATTR_LAST];
    const int rc = blob_parse_untrusted(attr, size, tb, info, BLOB_ATTR_LAST);
    if (!fits) {
        FUZZ_CHECK(rc == -1);
        return;
    }
    for (unsigned id = 0; id < BLOB_ATTR_LAST; ++id) {
        if (!tb[id])
            continue;
        FUZZ_CHECK(rc > 0 && blob_id(tb[id]) == id);
        const size_t len = blob_len(tb[id]);
        static const size_t fixed[BLOB_ATTR_LAST] = {0, 0, 0, 0, 1, 2, 4, 8, 8};
        if (fixed[id])
            FUZZ_CHECK(len == fixed[id]);
        if (id == BLOB_ATTR_STRING)
            FUZZ_CHECK(len > 0 && blob_get_string(tb[id])[len - 1] == '\0');
        if (id == BLOB_ATTR_BINARY)
            FUZZ_CHECK(len >= 1 && len <= 16);
        if (id == BLOB_ATTR_NESTED) {
            const blob_attr *pos;
            size_t rem;
            blob_for_each_attr(pos, tb[id], rem) {
                (void)blob_id(pos);
            }
            FUZZ_CHECK(rem == 0);
        }
    }
    // Without rules: the first child of each id.
    blob_attr *any[BLOB_ATTR_LAST];
    if (blob_parse(attr, any, nullptr, BLOB_ATTR_LAST) >= 0) {
        for (unsigned id = 0; id < BLOB_ATTR_LAST; ++id)
            FUZZ_CHECK(!any[id] || blob_id(any[id]) == id);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The handlers get a writable message; libFuzzer's copy is exact-size.
    uint8_t *bytes = const_cast<uint8_t *>(data);
    const bool valid = blobmsg_check_untrusted(size ? bytes : nullptr, size);
    check_parse(bytes, size, valid);
    if (valid) {
        FUZZ_CHECK(wire_blobmsg_valid(bytes, size, WIRE_MAX_DEPTH));
        check_copy(bytes, size);
    }
    check_raw(bytes, size);
    return 0;
}
