#include "record.h"

#include "b64.h"

#include <cstring>
#include <utility>

namespace {

// Adds key with the value v, just made (null when making it ran out of
// memory); false when memory ran out (v is released then).
bool add_value(json_object *o, const char *key, json_object *v) {
    if (!v)
        return false;
    if (json_object_object_add(o, key, v) != 0) {
        json_object_put(v);
        return false;
    }
    return true;
}

bool add_text(json_object *o, const char *key, const char *text) {
    return add_value(o, key, json_object_new_string(text));
}

bool add_int(json_object *o, const char *key, int32_t value) {
    return add_value(o, key, json_object_new_int(value));
}

// The member key when it exists and is not null.
json_object *member(json_object *o, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v))
        return nullptr;
    return v;
}

// json_object_get_string's text of v, or null when json-c gives none or it
// does not fit the profile.
const char *fitting_text(json_object *v) {
    const char *s = json_object_get_string(v);
    if (!s || strlen(s) > record_text_max)
        return nullptr;
    return s;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

bool is_dotted_ipv4(const char *text) {
    // Leading zeros are refused: some tools read "010" as octal, so one text
    // could name two hosts.
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return false;
        if (!is_digit(*p) || (p[0] == '0' && is_digit(p[1])))
            return false;
        int value = 0;
        for (int digits = 0; is_digit(*p); ++digits, ++p) {
            value = value * 10 + (*p - '0');
            if (digits == 3 || value > 255)
                return false;
        }
    }
    return *p == '\0';
}

bool is_colon_mac(const char *text) {
    for (int i = 0; i < 17; ++i) {
        const bool ok = i % 3 == 2 ? text[i] == ':' : is_hex(text[i]);
        if (!ok)
            return false;
    }
    return text[17] == '\0';
}

json_ptr make_record(const char *ip, const char *mac, const char *proto, int32_t port) {
    json_ptr o(json_object_new_object());
    if (!o)
        return nullptr;
    if (!add_text(o.get(), "ip", ip) || !add_text(o.get(), "mac", mac))
        return nullptr;
    if (proto && !add_text(o.get(), "proto", proto))
        return nullptr;
    if (port > 0 && !add_int(o.get(), "port", port))
        return nullptr;
    return o;
}

int read_record(const char *payload, size_t length, announcement_record *out, discovery_drop *why) {
    discovery_drop ignored;
    discovery_drop &drop = why ? *why : ignored;
    announcement_record r;
    r.decoded.reset(b64_decode(payload, length));
    drop = drop_no_memory;
    if (!r.decoded)
        return -1;
    // json-c does not tell a parse error from running out of memory.
    r.json.reset(json_tokener_parse(r.decoded.get()));
    drop = drop_not_json;
    if (!r.json || !json_object_is_type(r.json.get(), json_type_object))
        return -1;
    json_object *mac = member(r.json.get(), "mac");
    json_object *ip = member(r.json.get(), "ip");
    json_object *proto = member(r.json.get(), "proto");
    json_object *port = member(r.json.get(), "port");
    drop = drop_incomplete;
    if (!mac || !ip || !proto || !port)
        return -1;
    r.mac = fitting_text(mac);
    r.ip = fitting_text(ip);
    r.proto = fitting_text(proto);
    drop = drop_too_long;
    if (!r.mac || !r.ip || !r.proto)
        return -1;
    drop = drop_bad_address;
    if (!is_dotted_ipv4(r.ip) || !is_colon_mac(r.mac))
        return -1;
    r.port = json_object_get_int(port);
    *out = std::move(r);
    return 0;
}
