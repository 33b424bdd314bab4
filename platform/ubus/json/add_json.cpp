// JSON text -> blobmsg attributes.
#include <libubox/blobmsg_json.h>

#include <json-c/json.h>

#include <cstdint>

namespace {

bool add_value(blob_buf *b, const char *name, json_object *value);

bool add_members(blob_buf *b, json_object *obj) {
    json_object_iterator it = json_object_iter_begin(obj);
    json_object_iterator end = json_object_iter_end(obj);
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
        if (!add_value(b, json_object_iter_peek_name(&it), json_object_iter_peek_value(&it)))
            return false;
    }
    return true;
}

bool add_elements(blob_buf *b, json_object *array) {
    size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; i++) {
        if (!add_value(b, nullptr, json_object_array_get_idx(array, i)))
            return false;
    }
    return true;
}

bool add_integer(blob_buf *b, const char *name, json_object *value) {
    int64_t v = json_object_get_int64(value);
    if (v >= INT32_MIN && v <= INT32_MAX)
        return blobmsg_add_u32(b, name, uint32_t(int32_t(v))) == 0;
    return blobmsg_add_u64(b, name, uint64_t(v)) == 0;
}

bool add_nested(blob_buf *b, const char *name, json_object *value, bool array) {
    void *cookie = blobmsg_open_nested(b, name, array);
    if (!cookie)
        return false;
    bool ok = array ? add_elements(b, value) : add_members(b, value);
    blob_nest_end(b, cookie);
    return ok;
}

bool add_value(blob_buf *b, const char *name, json_object *value) {
    switch (json_object_get_type(value)) {
    case json_type_null:
        return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
    case json_type_boolean:
        return blobmsg_add_u8(b, name, json_object_get_boolean(value) ? 1 : 0) == 0;
    case json_type_int:
        return add_integer(b, name, value);
    case json_type_double:
        return blobmsg_add_double(b, name, json_object_get_double(value)) == 0;
    case json_type_string:
        return blobmsg_add_string(b, name, json_object_get_string(value)) == 0;
    case json_type_object:
        return add_nested(b, name, value, false);
    case json_type_array:
        return add_nested(b, name, value, true);
    }
    return false;
}

} // namespace

bool blobmsg_add_json_from_string(struct blob_buf *buf, const char *str) {
    if (!str)
        return false;
    json_object *obj = json_tokener_parse(str);
    if (!obj)
        return false;
    bool ok = json_object_get_type(obj) == json_type_object && add_members(buf, obj);
    json_object_put(obj);
    return ok;
}
