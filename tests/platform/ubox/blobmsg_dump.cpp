// Builds messages with every blobmsg builder the programs and the bus client
// use, and prints, one labelled line each, the bytes built, what
// blobmsg_parse finds in them, and the JSON texts of blobmsg_format_json and
// blobmsg_format_json_indent, and the bytes blobmsg_add_json_from_string
// makes of JSON texts. Built against the host libubox and against OpenWrt's,
// for the test that compares them line by line. OpenWrt's libubox headers
// declare C functions without saying so to C++: they are included as C.
extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Prints the padded length, so that differences in the padding bytes show up too, with a space
// before every fourth byte. A null attribute prints the label alone.
void hex(const char *label, const blob_attr *attr) {
    std::printf("%s:", label);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(attr);
    for (size_t i = 0; attr && i < blob_pad_len(attr); i++)
        std::printf("%s%02x", i % 4 ? "" : " ", p[i]);
    std::printf("\n");
}

// An indent of -2 is a marker of this program and is never passed on; it selects the function that
// has no indent argument.
void json(const char *label, blob_attr *attr, bool list, int indent) {
    char *text = indent == -2 ? blobmsg_format_json(attr, list)
                              : blobmsg_format_json_indent(attr, list, indent);
    // printf must not get a null pointer for %s, so a failed format prints a fixed word.
    std::printf("%s list=%d indent=%d: %s\n", label, list, indent, text ? text : "(null)");
    // The caller owns the returned text, and free accepts the null of a failed format.
    std::free(text);
}

void all_json(const char *label, blob_attr *attr) {
    // Gives eight texts for each attribute: both values of list with the plain function and with
    // indents -1, 0 and 1.
    for (int list = 0; list < 2; list++) {
        for (int indent = -2; indent <= 1; indent++) // -2: blobmsg_format_json
            json(label, attr, list != 0, indent);
    }
}

// The first attribute named name among the children of a table.
blob_attr *member(blob_attr *table, const char *name, bool top) {
    blob_attr *pos;
    size_t rem;
    // The top-level container has no name header, so its children follow its 4-byte header
    // directly. A nested table has a name in between, which blobmsg_for_each_attr skips. With the
    // wrong loop the name would be read as the first child. The result points into the message and
    // is valid only while its buffer is neither grown nor freed.
    if (top) {
        blob_for_each_attr(pos, table, rem) {
            if (std::strcmp(blobmsg_name(pos), name) == 0)
                return pos;
        }
    } else {
        blobmsg_for_each_attr(pos, table, rem) {
            if (std::strcmp(blobmsg_name(pos), name) == 0)
                return pos;
        }
    }
    // Also reached for a null table, whose loop is not entered, so lookups can be chained.
    return nullptr;
}

void build(blob_buf *b) {
    // Starts an outer blob with id 0; what blobmsg_buf_init makes instead is printed in inspect().
    blob_buf_init(b, 0);
    // Holds what JSON has to escape (quotes, a backslash, a tab, a newline, a control byte) and a
    // two-byte UTF-8 letter.
    blobmsg_add_string(b, "s", "text \"q\" \\ \t\n\x01 \xc3\xa9");
    blobmsg_add_string(b, "empty", "");
    blobmsg_add_u8(b, "t", 1);
    blobmsg_add_u8(b, "f", 0);
    // The integers have their top bit set, so signed and unsigned readings differ: 65535 or -1,
    // 4294967295 or -1.
    blobmsg_add_u16(b, "u16", 65535);
    blobmsg_add_u32(b, "u32", 0xffffffffu);
    blobmsg_add_u32(b, "seven", 7);
    blobmsg_add_u64(b, "u64", 0x8000000000000001ull);
    blobmsg_add_double(b, "d", 1.5);
    blobmsg_add_double(b, "neg", -0.25);
    // A member with a name but no type and no payload.
    blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "nothing", nullptr, 0);
    // 40 letters with the 2-byte length and the NUL make 43 bytes, so the name header is padded to
    // 44.
    blobmsg_add_string(b, "a_name_of_many_letters_to_pad_the_header", "v");
    void *t = blobmsg_open_table(b, "tbl");
    void *a = blobmsg_open_array(b, "arr");
    blobmsg_add_u32(b, nullptr, 1);
    // Passes a name where elements usually have none, to show in the bytes and in the JSON what
    // becomes of it.
    blobmsg_add_string(b, "ignored", "in an array");
    void *inner = blobmsg_open_table(b, nullptr);
    blobmsg_add_u8(b, "deep", 1);
    blobmsg_close_table(b, inner);
    // Empty containers are built too, here in an array and below in a table, since a formatter may
    // treat them specially.
    void *empty_array = blobmsg_open_array(b, nullptr);
    blobmsg_close_array(b, empty_array);
    blobmsg_close_array(b, a);
    void *empty_table = blobmsg_open_table(b, "none");
    blobmsg_close_table(b, empty_table);
    // Containers are closed in the reverse order of opening; "none" has to be closed before the
    // table that holds it.
    blobmsg_close_table(b, t);
    void *top_array = blobmsg_open_array(b, "list");
    blobmsg_add_string(b, nullptr, "x");
    blobmsg_add_string(b, nullptr, "y");
    blobmsg_close_array(b, top_array);
}

void parse(blob_attr *head) {
    // Some names come twice with different types: "s" as a string and as an int32, "seven" as an
    // int32 and as a string, "tbl" as a table and as an array. The output then shows a match and a
    // mismatch for the same member. "missing" is never built, and the UNSPEC entries ask for a
    // member of any type.
    const blobmsg_policy policy[] = {
        {"s", BLOBMSG_TYPE_STRING},       {"seven", BLOBMSG_TYPE_INT32},
        {"t", BLOBMSG_TYPE_BOOL},         {"u64", BLOBMSG_TYPE_INT64},
        {"d", BLOBMSG_TYPE_DOUBLE},       {"tbl", BLOBMSG_TYPE_TABLE},
        {"list", BLOBMSG_TYPE_ARRAY},     {"u16", BLOBMSG_TYPE_INT16},
        {"nothing", BLOBMSG_TYPE_UNSPEC}, {"s", BLOBMSG_TYPE_INT32},
        {"seven", BLOBMSG_TYPE_STRING},   {"tbl", BLOBMSG_TYPE_ARRAY},
        {"missing", BLOBMSG_TYPE_STRING}, {"empty", BLOBMSG_TYPE_UNSPEC},
    };
    const int n = sizeof(policy) / sizeof(policy[0]);
    blob_attr *tb[n];
    // The data starts behind the header of head, hence blob_data and blob_len.
    int ret = blobmsg_parse(policy, n, tb, blob_data(head), blob_len(head));
    std::printf("parse: %d\n", ret);
    for (int i = 0; i < n; i++) {
        std::printf("parse %s as %d: ", policy[i].name, int(policy[i].type));
        if (tb[i])
            std::printf("at %ld\n",
                        long(reinterpret_cast<char *>(tb[i]) - reinterpret_cast<char *>(head)));
        else
            std::printf("none\n");
    }
    blob_attr *none[1];
    // Only the return value is of interest here; with no data, none can hold nothing to print.
    std::printf("parse of nothing: %d\n", blobmsg_parse(policy, 1, none, nullptr, 0));
}

// The raw iterators: children counted with each, and with the bound of
// blob_for_each_attr_len at, below and above the container's size.
void iterate(blob_attr *head) {
    blob_attr *pos;
    size_t rem;
    // The loops advance pos and lower rem themselves; rem afterwards tells how many bytes were not
    // consumed.
    int n = 0;
    blob_for_each_attr(pos, head, rem) n++;
    std::printf("blob_for_each_attr: %d, rem %zu\n", n, rem);
    // The raw length is the payload plus the 4-byte header, so the first bound is above the
    // payload's size, the second equal to it and the third one over. 4 is the size of a bare
    // header.
    const size_t bounds[] = {blob_raw_len(head), blob_len(head), blob_len(head) + 1, 4, 0};
    for (size_t bound : bounds) {
        n = 0;
        blob_for_each_attr_len(pos, head, bound, rem) n++;
        std::printf("blob_for_each_attr_len bound %zu: %d\n", bound, n);
    }
    n = 0;
    rem = blob_len(head);
    __blob_for_each_attr(pos, blob_data(head), rem) n++;
    std::printf("__blob_for_each_attr: %d, rem %zu\n", n, rem);
    n = 0;
    // The last member, "list", takes 36 bytes: 12 of headers and two strings of 12. With two bytes
    // fewer, 34 are left when the loop gets there, so it stops after 13 of the 14 members.
    rem = blob_len(head) - 2; // the last one cut
    __blob_for_each_attr(pos, blob_data(head), rem) n++;
    std::printf("__blob_for_each_attr short: %d, rem %zu\n", n, rem);
}

// The checks, getters and copies on the built message and its members.
void inspect(blob_buf *b) {
    blob_attr *head = b->head;
    // These pointers lead into b, which must not grow while they are in use; everything added
    // below goes to the separate buffer c.
    blob_attr *tbl = member(head, "tbl", true);
    blob_attr *arr = member(tbl, "arr", false);
    blob_attr *list = member(head, "list", true);
    std::printf("check_array tbl any %d, arr any %d, list string %d, list int32 %d\n",
                blobmsg_check_array(tbl, BLOBMSG_TYPE_UNSPEC),
                blobmsg_check_array(arr, BLOBMSG_TYPE_UNSPEC),
                blobmsg_check_array(list, BLOBMSG_TYPE_STRING),
                blobmsg_check_array(list, BLOBMSG_TYPE_INT32));
    blob_attr *pos;
    size_t rem;
    // Each member is checked with exactly its padded length and then with one byte less than its
    // raw length, the case where it no longer fits.
    blob_for_each_attr(pos, head, rem) {
        std::printf("member %s: check %d, check_len %d/%d, hdrlen %d, data_len %zu, len %zu\n",
                    blobmsg_name(pos), blobmsg_check_attr(pos, true),
                    blobmsg_check_attr_len(pos, true, blob_pad_len(pos)),
                    blobmsg_check_attr_len(pos, true, blob_raw_len(pos) - 1),
                    int(blobmsg_hdrlen(std::strlen(blobmsg_name(pos)))),
                    size_t(blobmsg_data_len(pos)), size_t(blobmsg_len(pos)));
    }
    std::printf("get u8 %u u16 %u u32 %u u64 %llu double %f string %s\n",
                blobmsg_get_u8(member(head, "t", true)), blobmsg_get_u16(member(head, "u16", true)),
                blobmsg_get_u32(member(head, "u32", true)),
                (unsigned long long)blobmsg_get_u64(member(head, "u64", true)),
                blobmsg_get_double(member(head, "d", true)),
                blobmsg_get_string(member(head, "s", true)));
    // The same values as above, read through the widening casts: unsigned first, then signed,
    // where a set top bit matters.
    std::printf("cast u64: u16 %llu u32 %llu u64 %llu; s64: u16 %lld u32 %lld\n",
                (unsigned long long)blobmsg_cast_u64(member(head, "u16", true)),
                (unsigned long long)blobmsg_cast_u64(member(head, "u32", true)),
                (unsigned long long)blobmsg_cast_u64(member(head, "u64", true)),
                (long long)blobmsg_cast_s64(member(head, "u16", true)),
                (long long)blobmsg_cast_s64(member(head, "u32", true)));
    // The copy lies outside the buffer and is released on its own; the comparison with arr shows
    // the unequal case.
    blob_attr *copy = blob_memdup(tbl);
    std::printf("memdup equal %d, equal to arr %d\n", blob_attr_equal(copy, tbl),
                blob_attr_equal(copy, arr));
    std::free(copy);

    // add_blob copies a member whole, blobmsg_buf_init starts a table.
    blob_buf c{};
    blobmsg_buf_init(&c);
    hex("buf_init", c.head);
    blobmsg_add_blob(&c, tbl);
    blobmsg_add_blob(&c, member(head, "s", true));
    hex("add_blob", c.head);
    json("add_blob", c.head, true, -1);
    // Starts c afresh with id 7, so the table built above is gone from the output. The attributes
    // that follow are raw ones with ids and no name headers.
    blob_buf_init(&c, 7);
    // Four different bytes show the byte order in the hex line.
    blob_put_u32(&c, 3, 0x01020304);
    blob_put_string(&c, 4, "raw");
    void *nest = blob_nest_start(&c, 5);
    blob_put_u8(&c, 6, 9);
    blob_nest_end(&c, nest);
    hex("raw blob", c.head);
    // One call is enough for both uses, as the second init kept the same blob_buf.
    blob_buf_free(&c);
}

// The second text sits around the int32 limits: -2147483648 still fits, 2147483648 is one too
// many, and -9000000000 needs 64 bits. Others hold a repeated name, empty names and deep nesting.
// Towards the end come an array and a string at top level, and an object that breaks off. What the
// library makes of each is printed and not judged here.
const char *const json_inputs[] = {
    "{}",
    "{\"a\":1,\"b\":-2147483648,\"c\":2147483648,\"d\":-9000000000}",
    "{\"t\":true,\"f\":false,\"n\":null,\"d\":0.5,\"e\":1e3}",
    "{\"s\":\"\\u00e9\\n\\\"\",\"t\":{\"x\":[1,[2,[]],{\"y\":{}}]}}",
    "{\"dup\":1,\"dup\":2}",
    "{\"\":1,\"t\":{\"\":\"noname\",\"x\":[{\"\":null}]}}",
    "[1,2]",
    "\"text\"",
    "{\"a\":",
    "",
};

} // namespace

// Nothing is compared in this program, and it returns 0 whatever the library does; a difference
// shows only in the text. The order of the calls is therefore part of the output, and both builds
// must run the same one.
int main() {
    blob_buf b{};
    build(&b);
    hex("built", b.head);
    all_json("head", b.head);
    const char *members[] = {"s", "u16", "u32", "u64", "d", "t", "nothing", "list"};
    for (const char *name : members) {
        char label[64];
        // The name goes into the label, so each line can be traced to its member.
        std::snprintf(label, sizeof label, "member %s", name);
        all_json(label, member(b.head, name, true));
    }
    // tbl and arr point into b, so b is freed only at the very end.
    blob_attr *tbl = member(b.head, "tbl", true);
    all_json("tbl", tbl);
    blob_attr *arr = member(tbl, "arr", false);
    hex("arr", arr);
    all_json("arr", arr);
    all_json("none", member(tbl, "none", false));
    parse(b.head);
    iterate(b.head);
    inspect(&b);

    // Members with an empty name, in the message, in a table and in an
    // array, and a table that has an empty name itself.
    blob_buf e{};
    // A second, independent message, since names are looked up by first match and empty ones would
    // blur the lines above.
    blob_buf_init(&e, 0);
    blobmsg_add_u32(&e, "", 1);
    blobmsg_add_string(&e, "named", "v");
    void *et = blobmsg_open_table(&e, "tbl");
    blobmsg_add_string(&e, "", "noname");
    blobmsg_add_u8(&e, "b", 1);
    blobmsg_add_u32(&e, "", 2);
    blobmsg_close_table(&e, et);
    void *ea = blobmsg_open_array(&e, "arr");
    blobmsg_add_string(&e, "", "x");
    blobmsg_close_array(&e, ea);
    void *en = blobmsg_open_table(&e, "");
    blobmsg_add_u32(&e, "", 3);
    blobmsg_close_table(&e, en);
    hex("empty names", e.head);
    all_json("empty names", e.head);
    all_json("empty names tbl", member(e.head, "tbl", true));
    // Several attributes have an empty name; member() returns the first, the number 1, and not the
    // table added last.
    all_json("empty names first", member(e.head, "", true));
    blob_buf_free(&e);

    for (const char *in : json_inputs) {
        // Each text gets its own buffer, so nothing left by a refused one can reach the next.
        blob_buf j{};
        blob_buf_init(&j, 0);
        bool ok = blobmsg_add_json_from_string(&j, in);
        std::printf("from json %s: %s\n", in, ok ? "ok" : "refused");
        if (ok) {
            hex("  bytes", j.head);
            // The way back to JSON shows what the types chosen by the parser look like when
            // formatted again.
            json("  back", j.head, true, -1);
        }
        blob_buf_free(&j);
    }
    blob_buf_free(&b);
    return 0;
}
