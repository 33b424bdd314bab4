// blobmsg attributes -> JSON text, compact or in the bus client's pretty
// form (tabs, "key": value, one member per line).
#include <libubox/blobmsg_json.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct writer {
    std::string out;
    bool pretty;

    void tabs(int level) { out.append(size_t(level), '\t'); }
    void string(const char *s, size_t len);
    void value(const blob_attr *attr, int level);
    void element(const blob_attr *attr, bool named, int level);
    void children(const blob_attr *first, size_t len, bool array, int level);
};

void writer::string(const char *s, size_t len) {
    out += '"';
    for (size_t i = 0; i < len && s[i]; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof(esc), "\\u%04x", c);
                out += esc;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// Members (or array elements) of a container: in the pretty form each on
// its own line at level + 1, and an empty container still gets that line.
void writer::children(const blob_attr *first, size_t len, bool array, int level) {
    out += array ? '[' : '{';
    bool any = false;
    size_t rem;
    const blob_attr *pos;
    rem = first ? len : 0;
    __blob_for_each_attr(pos, first, rem) {
        if (any)
            out += ',';
        if (pretty) {
            out += '\n';
            tabs(level + 1);
        }
        // A member with an empty name is written as its value alone.
        element(pos, !array && *blobmsg_name(pos), level + 1);
        any = true;
    }
    if (pretty) {
        if (!any) {
            out += '\n';
            tabs(level + 1);
        }
        out += '\n';
        tabs(level);
    }
    out += array ? ']' : '}';
}

void writer::element(const blob_attr *attr, bool named, int level) {
    if (named) {
        const char *name = blobmsg_name(attr);
        string(name, std::strlen(name));
        out += pretty ? ": " : ":";
    }
    value(attr, level);
}

void writer::value(const blob_attr *attr, int level) {
    char num[512];
    const void *data = blobmsg_data(attr);
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_TABLE:
    case BLOBMSG_TYPE_ARRAY:
        children(static_cast<const blob_attr *>(data), blobmsg_data_len(attr),
                 blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY, level);
        return;
    case BLOBMSG_TYPE_STRING:
        string(static_cast<const char *>(data), blobmsg_data_len(attr));
        return;
    case BLOBMSG_TYPE_INT64:
        std::snprintf(num, sizeof(num), "%" PRId64, int64_t(blobmsg_get_u64(attr)));
        break;
    case BLOBMSG_TYPE_INT32:
        std::snprintf(num, sizeof(num), "%" PRId32, int32_t(blobmsg_get_u32(attr)));
        break;
    case BLOBMSG_TYPE_INT16:
        std::snprintf(num, sizeof(num), "%d", int(int16_t(blobmsg_get_u16(attr))));
        break;
    case BLOBMSG_TYPE_INT8:
        std::snprintf(num, sizeof(num), "%s", blobmsg_get_u8(attr) ? "true" : "false");
        break;
    case BLOBMSG_TYPE_DOUBLE:
        std::snprintf(num, sizeof(num), "%lf", blobmsg_get_double(attr));
        break;
    default:
        std::snprintf(num, sizeof(num), "null");
        break;
    }
    out += num;
}

} // namespace

char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent) {
    if (!attr)
        return nullptr;
    writer w{std::string(), indent >= 0};
    int level = indent >= 0 ? indent : 0;
    // The members of a list are after the name header of a named table or
    // array (a blobmsg attribute), right after the blob header otherwise.
    if (list && blob_is_extended(attr))
        w.children(static_cast<const blob_attr *>(blobmsg_data(attr)), blobmsg_data_len(attr),
                   blob_id(attr) == BLOBMSG_TYPE_ARRAY, level);
    else if (list)
        w.children(static_cast<const blob_attr *>(blob_data(attr)), blob_len(attr),
                   blob_id(attr) == BLOBMSG_TYPE_ARRAY, level);
    else
        w.element(attr, blob_is_extended(attr) && *blobmsg_name(attr), level);
    return strdup(w.out.c_str());
}
