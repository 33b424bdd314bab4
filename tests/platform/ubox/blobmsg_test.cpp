// blobmsg: building and reading back every type, nesting, parsing against a
// policy, and the builder's own limits.
#include "blob_check.h"

#include <libubox/blobmsg.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

// A blob_buf freed at the end of the test.
struct Buf {
    blob_buf b{};
    Buf() { EXPECT_EQ(0, blobmsg_buf_init(&b)); }
    ~Buf() { blob_buf_free(&b); }
    void *data() const { return blob_data(b.head); }
    unsigned int len() const { return (unsigned int)blob_len(b.head); }
};

TEST(BlobmsgRoundTrip, EveryScalarType) {
    Buf m;
    ASSERT_EQ(0, blobmsg_add_string(&m.b, "s", "hello"));
    ASSERT_EQ(0, blobmsg_add_string(&m.b, "empty", ""));
    ASSERT_EQ(0, blobmsg_add_u8(&m.b, "b", true));
    ASSERT_EQ(0, blobmsg_add_u8(&m.b, "u8", 0xfe));
    ASSERT_EQ(0, blobmsg_add_u16(&m.b, "u16", 0xbeef));
    ASSERT_EQ(0, blobmsg_add_u32(&m.b, "u32", 0xdeadbeef));
    ASSERT_EQ(0, blobmsg_add_u64(&m.b, "u64", 0x0123456789abcdefULL));
    ASSERT_EQ(0, blobmsg_add_double(&m.b, "d", -2.5e-7));
    ASSERT_EQ(0, blobmsg_add_field(&m.b, BLOBMSG_TYPE_UNSPEC, "null", nullptr, 0));

    enum { S, EMPTY, B, U8, U16, U32, U64, D, NUL, N };
    static const blobmsg_policy policy[] = {
        {"s", BLOBMSG_TYPE_STRING},  {"empty", BLOBMSG_TYPE_STRING}, {"b", BLOBMSG_TYPE_BOOL},
        {"u8", BLOBMSG_TYPE_INT8},   {"u16", BLOBMSG_TYPE_INT16},    {"u32", BLOBMSG_TYPE_INT32},
        {"u64", BLOBMSG_TYPE_INT64}, {"d", BLOBMSG_TYPE_DOUBLE},     {"null", BLOBMSG_TYPE_UNSPEC},
    };
    static_assert(N == sizeof(policy) / sizeof(policy[0]), "policy in enum order");
    blob_attr *tb[N];
    ASSERT_EQ(0, blobmsg_parse(policy, N, tb, m.data(), m.len()));
    for (int i = 0; i < N; i++)
        ASSERT_NE(nullptr, tb[i]) << policy[i].name;
    EXPECT_STREQ("hello", blobmsg_get_string(tb[S]));
    EXPECT_STREQ("", blobmsg_get_string(tb[EMPTY]));
    EXPECT_TRUE(blobmsg_get_bool(tb[B]));
    EXPECT_EQ(0xfe, blobmsg_get_u8(tb[U8]));
    EXPECT_EQ(0xbeef, blobmsg_get_u16(tb[U16]));
    EXPECT_EQ(0xdeadbeefu, blobmsg_get_u32(tb[U32]));
    EXPECT_EQ(0x0123456789abcdefULL, blobmsg_get_u64(tb[U64]));
    EXPECT_EQ(-2.5e-7, blobmsg_get_double(tb[D]));
    EXPECT_EQ(BLOBMSG_TYPE_UNSPEC, blobmsg_type(tb[NUL]));
    EXPECT_EQ(0u, blobmsg_data_len(tb[NUL]));
    EXPECT_STREQ("u32", blobmsg_name(tb[U32]));
    EXPECT_EQ(4u, blobmsg_len(tb[U32]));
    EXPECT_EQ(6u, blobmsg_data_len(tb[S])) << "the text and its NUL";
    EXPECT_TRUE(blobmsg_check_untrusted(m.data(), m.len()));
}

TEST(BlobmsgRoundTrip, SpecialDoubles) {
    const double values[] = {0.0, -0.0, 1e308, -1e-308, INFINITY, 3.141592653589793};
    for (double v : values) {
        SCOPED_TRACE(v);
        Buf m;
        ASSERT_EQ(0, blobmsg_add_double(&m.b, "d", v));
        blob_attr *pos = (blob_attr *)m.data();
        double back = blobmsg_get_double(pos);
        EXPECT_EQ(0, memcmp(&v, &back, sizeof(v)));
    }
}

// {"t": {"a": ["x", null-named "y", {"k": 7}, []], "n": 1}, "after": "z"}
TEST(BlobmsgRoundTrip, NestedTablesAndArraysWithUnnamedElements) {
    Buf m;
    void *t = blobmsg_open_table(&m.b, "t");
    ASSERT_NE(nullptr, t);
    void *a = blobmsg_open_array(&m.b, "a");
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, blobmsg_add_string(&m.b, nullptr, "x"));
    ASSERT_EQ(0, blobmsg_add_string(&m.b, nullptr, "y"));
    void *inner = blobmsg_open_table(&m.b, nullptr);
    ASSERT_EQ(0, blobmsg_add_u32(&m.b, "k", 7));
    blobmsg_close_table(&m.b, inner);
    void *empty = blobmsg_open_array(&m.b, nullptr);
    blobmsg_close_array(&m.b, empty);
    blobmsg_close_array(&m.b, a);
    ASSERT_EQ(0, blobmsg_add_u32(&m.b, "n", 1));
    blobmsg_close_table(&m.b, t);
    ASSERT_EQ(0, blobmsg_add_string(&m.b, "after", "z"));
    ASSERT_EQ(m.b.buf, (void *)m.b.head) << "every container closed";

    ASSERT_TRUE(blobmsg_check_untrusted(m.data(), m.len()));
    static const blobmsg_policy top[] = {{"t", BLOBMSG_TYPE_TABLE}, {"after", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    ASSERT_EQ(0, blobmsg_parse(top, 2, tb, m.data(), m.len()));
    ASSERT_NE(nullptr, tb[0]);
    ASSERT_NE(nullptr, tb[1]);
    EXPECT_STREQ("z", blobmsg_get_string(tb[1]));

    static const blobmsg_policy inside[] = {{"a", BLOBMSG_TYPE_ARRAY}, {"n", BLOBMSG_TYPE_INT32}};
    blob_attr *tt[2];
    ASSERT_EQ(0, blobmsg_parse(inside, 2, tt, blobmsg_data(tb[0]),
                               (unsigned int)blobmsg_data_len(tb[0])));
    ASSERT_NE(nullptr, tt[0]);
    ASSERT_NE(nullptr, tt[1]);
    EXPECT_EQ(1u, blobmsg_get_u32(tt[1]));
    EXPECT_EQ(4, blobmsg_check_array(tt[0], BLOBMSG_TYPE_UNSPEC));
    EXPECT_EQ(-1, blobmsg_check_array(tt[0], BLOBMSG_TYPE_STRING)) << "mixed element types";

    std::vector<std::string> seen;
    blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, tt[0], rem) {
        EXPECT_STREQ("", blobmsg_name(pos));
        switch (blobmsg_type(pos)) {
        case BLOBMSG_TYPE_STRING:
            seen.push_back(blobmsg_get_string(pos));
            break;
        case BLOBMSG_TYPE_TABLE: {
            blob_attr *k;
            size_t krem;
            blobmsg_for_each_attr(k, pos, krem) {
                seen.push_back(std::string(blobmsg_name(k)) + "=" +
                               std::to_string(blobmsg_get_u32(k)));
            }
            break;
        }
        case BLOBMSG_TYPE_ARRAY:
            seen.push_back("[" + std::to_string(blobmsg_check_array(pos, 0)) + "]");
            break;
        default:
            seen.push_back("?");
        }
    }
    EXPECT_EQ(0u, rem);
    EXPECT_EQ((std::vector<std::string>{"x", "y", "k=7", "[0]"}), seen);
}

TEST(BlobmsgRoundTrip, TopLevelIterationAndNullSafety) {
    Buf m;
    blobmsg_add_u32(&m.b, "one", 1);
    blobmsg_add_u32(&m.b, "two", 2);
    std::vector<std::string> names;
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, m.b.head, rem) names.push_back(blobmsg_name(pos));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), names);

    int count = 0;
    blobmsg_for_each_attr(pos, (blob_attr *)nullptr, rem) count++;
    blob_for_each_attr(pos, (blob_attr *)nullptr, rem) count++;
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, blobmsg_get_string(nullptr));
    EXPECT_EQ(nullptr, blobmsg_data(nullptr));
    EXPECT_EQ(0u, blobmsg_data_len(nullptr));
    EXPECT_EQ(-1, blobmsg_check_array(nullptr, 0));
}

TEST(BlobmsgRoundTrip, ReuseAfterInitAndFree) {
    blob_buf b{};
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(0, blob_buf_init(&b, 0));
        ASSERT_EQ(0, blobmsg_add_u32(&b, "r", (uint32_t)round));
        EXPECT_EQ(12u, blob_len(b.head)) << "only this round's attribute";
        if (round == 1)
            blob_buf_free(&b);
    }
    blob_buf_free(&b);
    blob_buf_free(&b);
}

// The exact bytes, for anyone who reads them off the wire.
TEST(BlobmsgLayout, GoldenBytes) {
    Buf m;
    blobmsg_add_u32(&m.b, "a", 1);
    void *arr = blobmsg_open_array(&m.b, "l");
    blobmsg_add_string(&m.b, nullptr, "hi");
    blobmsg_close_array(&m.b, arr);
    const uint8_t want[] = {
        0x02, 0x00, 0x00, 0x24,                         // top: TABLE, 36 bytes
        0x85, 0x00, 0x00, 0x0c, 0x00, 0x01, 'a',  0x00, // INT32 "a", 12 bytes
        0x00, 0x00, 0x00, 0x01,                         // 1
        0x81, 0x00, 0x00, 0x14, 0x00, 0x01, 'l',  0x00, // ARRAY "l", 20 bytes
        0x83, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x00, // STRING "", 11 bytes
        'h',  'i',  0x00, 0x00,                         // "hi", NUL, padding
    };
    ASSERT_EQ(sizeof(want), blob_pad_len(m.b.head));
    EXPECT_EQ(0, memcmp(want, m.b.head, sizeof(want)));
}

TEST(BlobmsgParse, WrongTypeReadsAsMissing) {
    struct Case {
        const char *name;
        enum blobmsg_type policy;
        bool found;
    };
    // The message holds "v" as an INT32.
    const Case cases[] = {
        {"same type", BLOBMSG_TYPE_INT32, true},
        {"any type", BLOBMSG_TYPE_UNSPEC, true},
        {"cast accepts int32", BLOBMSG_CAST_INT64, true},
        {"string wanted", BLOBMSG_TYPE_STRING, false},
        {"int64 wanted", BLOBMSG_TYPE_INT64, false},
        {"int8 wanted", BLOBMSG_TYPE_INT8, false},
        {"table wanted", BLOBMSG_TYPE_TABLE, false},
        {"array wanted", BLOBMSG_TYPE_ARRAY, false},
        {"double wanted", BLOBMSG_TYPE_DOUBLE, false},
    };
    Buf m;
    blobmsg_add_u32(&m.b, "v", 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const blobmsg_policy policy[] = {{"v", c.policy}};
        blob_attr *tb[1];
        EXPECT_EQ(0, blobmsg_parse(policy, 1, tb, m.data(), m.len()));
        EXPECT_EQ(c.found, tb[0] != nullptr);
    }
}

TEST(BlobmsgParse, CastAcceptsEveryIntegerWidth) {
    struct Case {
        const char *name;
        int type;
        uint64_t raw;
        uint64_t as_u64;
        int64_t as_s64;
    };
    const Case cases[] = {
        {"int8", BLOBMSG_TYPE_INT8, 0xff, 0xff, -1},
        {"int16", BLOBMSG_TYPE_INT16, 0x8000, 0x8000, -32768},
        {"int32", BLOBMSG_TYPE_INT32, 0xfffffffe, 0xfffffffe, -2},
        {"int64", BLOBMSG_TYPE_INT64, 0x8000000000000000ULL, 0x8000000000000000ULL, INT64_MIN},
        {"small int32", BLOBMSG_TYPE_INT32, 42, 42, 42},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buf m;
        switch (c.type) {
        case BLOBMSG_TYPE_INT8:
            blobmsg_add_u8(&m.b, "n", (uint8_t)c.raw);
            break;
        case BLOBMSG_TYPE_INT16:
            blobmsg_add_u16(&m.b, "n", (uint16_t)c.raw);
            break;
        case BLOBMSG_TYPE_INT32:
            blobmsg_add_u32(&m.b, "n", (uint32_t)c.raw);
            break;
        default:
            blobmsg_add_u64(&m.b, "n", c.raw);
        }
        static const blobmsg_policy policy[] = {{"n", BLOBMSG_CAST_INT64}};
        blob_attr *tb[1];
        ASSERT_EQ(0, blobmsg_parse(policy, 1, tb, m.data(), m.len()));
        ASSERT_NE(nullptr, tb[0]);
        EXPECT_EQ(c.as_u64, blobmsg_cast_u64(tb[0]));
        EXPECT_EQ(c.as_s64, blobmsg_cast_s64(tb[0]));
    }
    Buf s;
    blobmsg_add_string(&s.b, "n", "12");
    blob_attr *str = (blob_attr *)s.data();
    EXPECT_EQ(0u, blobmsg_cast_u64(str)) << "not an integer";
    EXPECT_EQ(0, blobmsg_cast_s64(nullptr));
}

TEST(BlobmsgParse, FirstOccurrenceWinsAndNullNamesAreIgnored) {
    Buf m;
    blobmsg_add_string(&m.b, "dup", "notint");
    blobmsg_add_u32(&m.b, "dup", 1);
    blobmsg_add_u32(&m.b, "dup", 2);
    blobmsg_add_string(&m.b, "", "unnamed");
    const blobmsg_policy policy[] = {
        {"dup", BLOBMSG_TYPE_INT32},
        {nullptr, BLOBMSG_TYPE_UNSPEC},
        {"dup", BLOBMSG_TYPE_STRING},
        {"missing", BLOBMSG_TYPE_UNSPEC},
    };
    blob_attr *tb[4];
    ASSERT_EQ(0, blobmsg_parse(policy, 4, tb, m.data(), m.len()));
    ASSERT_NE(nullptr, tb[0]);
    EXPECT_EQ(1u, blobmsg_get_u32(tb[0])) << "first of the matching type";
    EXPECT_EQ(nullptr, tb[1]) << "a policy entry without name matches nothing";
    ASSERT_NE(nullptr, tb[2]);
    EXPECT_STREQ("notint", blobmsg_get_string(tb[2]));
    EXPECT_EQ(nullptr, tb[3]);
}

TEST(BlobmsgParse, EmptyOrNullDataGivesEinvalAndZeroesTb) {
    Buf m;
    static const blobmsg_policy policy[] = {{"a", BLOBMSG_TYPE_UNSPEC}, {"b", BLOBMSG_TYPE_UNSPEC}};
    blob_attr *stale = m.b.head;
    blob_attr *tb[2] = {stale, stale};
    EXPECT_EQ(-EINVAL, blobmsg_parse(policy, 2, tb, m.data(), 0));
    EXPECT_EQ(nullptr, tb[0]);
    EXPECT_EQ(nullptr, tb[1]);
    tb[0] = tb[1] = stale;
    EXPECT_EQ(-EINVAL, blobmsg_parse(policy, 2, tb, nullptr, 16));
    EXPECT_EQ(nullptr, tb[0]);
    EXPECT_EQ(nullptr, tb[1]);
}

TEST(BlobmsgBuild, RefusesWhatTheLayoutCannotHold) {
    Buf m;
    ASSERT_EQ(0, blobmsg_add_string(&m.b, "keep", "me"));
    size_t before = blob_len(m.b.head);

    std::string long_name(70000, 'n');
    EXPECT_EQ(-1, blobmsg_add_u8(&m.b, long_name.c_str(), 1)) << "name over 65535 bytes";
    EXPECT_EQ(-1, blobmsg_add_string(&m.b, "null", nullptr));
    EXPECT_EQ(-1, blobmsg_add_field(&m.b, 42, "unknown type", "x", 1));

    // The 24-bit length bounds the whole message.
    std::string huge(BLOB_ATTR_LEN_MASK, 'h');
    EXPECT_EQ(-1, blobmsg_add_string(&m.b, "huge", huge.c_str()));
    EXPECT_EQ(before, blob_len(m.b.head)) << "failed adds leave the message as it was";

    // Up to the limit is fine.
    std::string big((size_t)BLOB_ATTR_LEN_MASK - 40, 'b');
    EXPECT_EQ(0, blobmsg_add_string(&m.b, "big", big.c_str()));
    EXPECT_TRUE(blobmsg_check_untrusted(m.data(), m.len()));
    EXPECT_EQ(-1, blobmsg_add_u64(&m.b, "one more", 1));
    EXPECT_EQ(nullptr, blobmsg_open_table(&m.b, "nor a table"));
    static const blobmsg_policy policy[] = {{"keep", BLOBMSG_TYPE_STRING},
                                            {"big", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    ASSERT_EQ(0, blobmsg_parse(policy, 2, tb, m.data(), m.len()));
    EXPECT_STREQ("me", blobmsg_get_string(tb[0]));
    EXPECT_EQ(big.size() + 1, blobmsg_data_len(tb[1]));
}

TEST(BlobmsgBuild, ForeignOrStaleCookiesCloseNothing) {
    Buf m;
    void *outer = blobmsg_open_table(&m.b, "outer");
    void *inner = blobmsg_open_array(&m.b, "inner");
    blobmsg_close_table(&m.b, nullptr);
    blobmsg_close_table(&m.b, (void *)(uintptr_t)123456);
    // Closing the outer one first is refused: only the innermost closes.
    blobmsg_close_table(&m.b, outer);
    EXPECT_NE(m.b.buf, (void *)m.b.head);
    blobmsg_close_array(&m.b, inner);
    blobmsg_close_table(&m.b, outer);
    EXPECT_EQ(m.b.buf, (void *)m.b.head);
    blobmsg_close_table(&m.b, outer); // already closed
    EXPECT_EQ(m.b.buf, (void *)m.b.head);
    EXPECT_TRUE(blobmsg_check_untrusted(m.data(), m.len()));
}

TEST(BlobmsgBuild, AddBlobCopiesAnAttribute) {
    Buf src;
    void *t = blobmsg_open_table(&src.b, "t");
    blobmsg_add_u16(&src.b, "x", 9);
    blobmsg_close_table(&src.b, t);
    Buf dst;
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, src.b.head, rem) ASSERT_EQ(0, blobmsg_add_blob(&dst.b, pos));
    ASSERT_EQ(blob_pad_len(src.b.head), blob_pad_len(dst.b.head));
    EXPECT_TRUE(blob_attr_equal(src.b.head, dst.b.head));
}

} // namespace
