// Bytes from a peer: truncated buffers, lying lengths, bad headers and deep
// nesting are refused, and nothing is read outside the given range. Every
// buffer under test sits in an allocation of exactly its size, so that the
// address sanitizer reports any read past the end.
#include "blob_check.h"

#include <libubox/blobmsg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A heap copy of exactly bytes.size() bytes.
struct Exact {
    std::unique_ptr<uint8_t[]> p;
    size_t len;
    explicit Exact(const Bytes &bytes)
        : p(new uint8_t[bytes.size() ? bytes.size() : 1]), len(bytes.size()) {
        if (len)
            memcpy(p.get(), bytes.data(), len);
    }
    blob_attr *attr() const { return (blob_attr *)p.get(); }
};

// The payload of a message built by fill (the top-level table's children).
Bytes payload(const std::function<void(blob_buf *)> &fill) {
    blob_buf b{};
    EXPECT_EQ(0, blobmsg_buf_init(&b));
    fill(&b);
    const uint8_t *data = (const uint8_t *)blob_data(b.head);
    Bytes out(data, data + blob_len(b.head));
    blob_buf_free(&b);
    return out;
}

void store32(Bytes &b, size_t at, uint32_t v) {
    b[at] = (uint8_t)(v >> 24);
    b[at + 1] = (uint8_t)(v >> 16);
    b[at + 2] = (uint8_t)(v >> 8);
    b[at + 3] = (uint8_t)v;
}

uint32_t load32(const Bytes &b, size_t at) {
    return ((uint32_t)b[at] << 24) | ((uint32_t)b[at + 1] << 16) | ((uint32_t)b[at + 2] << 8) |
           b[at + 3];
}

// Touches everything a program would read from an accepted list.
size_t walk(blob_attr *first, size_t len) {
    size_t sum = 0;
    blob_attr *pos;
    size_t rem;
    rem = first ? len : 0;
    __blob_for_each_attr(pos, first, rem) {
        sum += strlen(blobmsg_name(pos));
        switch (blobmsg_type(pos)) {
        case BLOBMSG_TYPE_TABLE:
        case BLOBMSG_TYPE_ARRAY:
            sum += walk((blob_attr *)blobmsg_data(pos), blobmsg_data_len(pos));
            sum += (size_t)blobmsg_check_array(pos, BLOBMSG_TYPE_UNSPEC);
            break;
        case BLOBMSG_TYPE_STRING:
            sum += strlen(blobmsg_get_string(pos));
            break;
        case BLOBMSG_TYPE_DOUBLE:
            sum += blobmsg_get_double(pos) > 0;
            break;
        default:
            sum += (size_t)blobmsg_cast_u64(pos);
        }
    }
    return sum;
}

// Parses with a policy that wants everything the sample holds.
int parse_all(const Exact &e, blob_attr **tb) {
    static const blobmsg_policy policy[] = {
        {"str", BLOBMSG_TYPE_STRING},
        {"num", BLOBMSG_TYPE_INT32},
        {"tbl", BLOBMSG_TYPE_TABLE},
        {"big", BLOBMSG_TYPE_INT64},
    };
    return blobmsg_parse(policy, 4, tb, e.p.get(), (unsigned int)e.len);
}

Bytes sample() {
    return payload([](blob_buf *b) {
        blobmsg_add_string(b, "str", "value");
        blobmsg_add_u32(b, "num", 7);
        void *t = blobmsg_open_table(b, "tbl");
        void *a = blobmsg_open_array(b, "arr");
        blobmsg_add_string(b, nullptr, "e1");
        blobmsg_add_double(b, nullptr, 1.5);
        blobmsg_close_array(b, a);
        blobmsg_add_u8(b, "flag", 1);
        blobmsg_close_table(b, t);
        blobmsg_add_u64(b, "big", 1ULL << 40);
    });
}

// Offsets where a top-level attribute starts, and the end.
std::vector<size_t> boundaries(const Bytes &b) {
    std::vector<size_t> at{0};
    size_t off = 0;
    while (off < b.size()) {
        off += ((load32(b, off) & BLOB_ATTR_LEN_MASK) + 3) & ~3u;
        at.push_back(off);
    }
    return at;
}

TEST(BlobCheck, SampleIsAcceptedWhole) {
    Exact e(sample());
    EXPECT_TRUE(blobmsg_check_untrusted(e.p.get(), e.len));
    blob_attr *tb[4];
    ASSERT_EQ(0, parse_all(e, tb));
    for (blob_attr *a : tb)
        EXPECT_NE(nullptr, a);
    EXPECT_GT(walk(e.attr(), e.len), 0u);
}

TEST(BlobCheck, TruncationAnywhereInsideAnAttributeIsRefused) {
    const Bytes whole = sample();
    const std::vector<size_t> cuts = boundaries(whole);
    for (size_t len = 1; len < whole.size(); len++) {
        SCOPED_TRACE(len);
        Exact e(Bytes(whole.begin(), whole.begin() + (long)len));
        bool at_boundary = std::find(cuts.begin(), cuts.end(), len) != cuts.end();
        // A cut between attributes leaves a shorter, valid list.
        EXPECT_EQ(at_boundary, blobmsg_check_untrusted(e.p.get(), e.len));
        blob_attr *tb[4];
        EXPECT_EQ(at_boundary ? 0 : -1, parse_all(e, tb));
        if (!at_boundary) {
            for (blob_attr *a : tb)
                EXPECT_EQ(nullptr, a) << "a malformed message reads as all missing";
        }
        // Iterating unchecked bytes stops at what does not fit.
        blob_attr *pos;
        size_t rem, n = 0;
        rem = e.attr() ? e.len : 0;
        __blob_for_each_attr(pos, e.attr(), rem) n++;
        EXPECT_LT(n, cuts.size());
    }
}

TEST(BlobCheck, LyingHeadersAreRefused) {
    const Bytes good = sample();
    // The first attribute is "str": header word at 0, name length at 4, the
    // name at 6, its NUL at 9, the value from 12. "tbl" is the third.
    const size_t num = boundaries(good)[1];
    const size_t tbl = boundaries(good)[2];
    struct Case {
        const char *name;
        std::function<void(Bytes &)> mutate;
    };
    const Case cases[] = {
        {"length past the end", [](Bytes &b) { store32(b, 0, 0x83000000u | 0xffffff); }},
        {"length just past the end",
         [](Bytes &b) { store32(b, 0, 0x83000000u | (uint32_t)(b.size() + 1)); }},
        {"length 0", [](Bytes &b) { store32(b, 0, 0x83000000u); }},
        {"length 3", [](Bytes &b) { store32(b, 0, 0x83000003u); }},
        {"length below the name header", [](Bytes &b) { store32(b, 0, 0x83000005u); }},
        {"name length past the attribute", [](Bytes &b) { b[4] = 0xff; }},
        {"name without NUL", [](Bytes &b) { b[9] = 'x'; }},
        {"string without NUL", [](Bytes &b) { b[17] = 'x'; }}, // "value\0" is at 12..17
        {"no name header bit", [](Bytes &b) { b[0] &= 0x7f; }},
        {"unknown type", [](Bytes &b) { b[0] = 0x80 | 42; }},
        {"int32 of 3 bytes", [num](Bytes &b) { store32(b, num, load32(b, num) - 1); }},
        {"table child longer than the table",
         [tbl](Bytes &b) {
             // The table's first child ("arr") starts after its 4-byte header
             // and its 8-byte name header.
             size_t child = tbl + 12;
             store32(b, child, (load32(b, child) & ~BLOB_ATTR_LEN_MASK) | 0x100);
         }},
        {"table shorter than its children",
         [tbl](Bytes &b) {
             uint32_t w = load32(b, tbl);
             store32(b, tbl, (w & ~BLOB_ATTR_LEN_MASK) | ((w & BLOB_ATTR_LEN_MASK) - 4));
         }},
        {"trailing bytes",
         [](Bytes &b) {
             b.insert(b.end(), {0, 0});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        c.mutate(bad);
        Exact e(bad);
        EXPECT_FALSE(blobmsg_check_untrusted(e.p.get(), e.len));
        blob_attr *tb[4];
        EXPECT_EQ(-1, parse_all(e, tb));
        for (blob_attr *a : tb)
            EXPECT_EQ(nullptr, a);
    }
}

// A chain of depth nested tables (unnamed), then a string.
Bytes nested(int depth) {
    return payload([depth](blob_buf *b) {
        std::vector<void *> cookies;
        for (int i = 0; i < depth; i++)
            cookies.push_back(blobmsg_open_table(b, "t"));
        blobmsg_add_string(b, "leaf", "x");
        while (!cookies.empty()) {
            blobmsg_close_table(b, cookies.back());
            cookies.pop_back();
        }
    });
}

TEST(BlobCheck, NestingIsBounded) {
    struct Case {
        int depth;
        bool accepted;
    };
    const Case cases[] = {
        {1, true}, {BLOBMSG_MAX_DEPTH, true}, {BLOBMSG_MAX_DEPTH + 1, false}, {100000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        Exact e(nested(c.depth));
        EXPECT_EQ(c.accepted, blobmsg_check_untrusted(e.p.get(), e.len));
        static const blobmsg_policy policy[] = {{"t", BLOBMSG_TYPE_TABLE}};
        blob_attr *tb[1];
        EXPECT_EQ(c.accepted ? 0 : -1, blobmsg_parse(policy, 1, tb, e.p.get(), (unsigned)e.len));
        EXPECT_EQ(c.accepted, tb[0] != nullptr);
    }
}

TEST(BlobCheck, SingleAttributeChecks) {
    const Bytes good = sample();
    const size_t first = boundaries(good)[1];
    Exact one(Bytes(good.begin(), good.begin() + (long)first));
    EXPECT_TRUE(blobmsg_check_attr_len(one.attr(), true, one.len));
    EXPECT_TRUE(blobmsg_check_attr(one.attr(), true));
    EXPECT_FALSE(blobmsg_check_attr_len(one.attr(), true, blob_raw_len(one.attr()) - 1));
    EXPECT_FALSE(blobmsg_check_attr_len(one.attr(), true, 3));
    EXPECT_FALSE(blobmsg_check_attr_len(nullptr, false, 100));

    Bytes unnamed = payload([](blob_buf *b) { blobmsg_add_u8(b, nullptr, 1); });
    Exact u(unnamed);
    EXPECT_TRUE(blobmsg_check_attr_len(u.attr(), false, u.len));
    EXPECT_FALSE(blobmsg_check_attr_len(u.attr(), true, u.len)) << "a name was required";
    EXPECT_TRUE(blobmsg_check_untrusted(nullptr, 0));
    EXPECT_FALSE(blobmsg_check_untrusted(nullptr, 4));
}

// Random damage to a valid message: whatever the checks accept must be safe
// to read completely (the sanitizer build proves the "safe").
TEST(BlobCheck, RandomDamageNeverLeadsToReadsOutside) {
    const Bytes good = sample();
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int accepted = 0;
    for (int round = 0; round < 5000; round++) {
        Bytes bad = good;
        int edits = 1 + (int)(next() % 4);
        for (int i = 0; i < edits; i++)
            bad[next() % bad.size()] = (uint8_t)next();
        if (next() % 4 == 0)
            bad.resize(next() % bad.size());
        Exact e(bad);
        bool ok = blobmsg_check_untrusted(e.p.get(), e.len);
        blob_attr *tb[4];
        int parsed = parse_all(e, tb);
        if (e.len == 0) {
            EXPECT_EQ(-EINVAL, parsed);
            continue;
        }
        EXPECT_EQ(ok ? 0 : -1, parsed) << "round " << round;
        if (ok) {
            accepted++;
            walk(e.attr(), e.len);
        }
    }
    EXPECT_GT(accepted, 0) << "some damage is harmless (e.g. inside a string)";
}

// Raw blobs (not blobmsg): the framing check and blob_parse with attribute
// rules, as the bus uses them for its own message attributes.
enum { RAW_ID, RAW_NAME, RAW_DATA, RAW_FLAG, RAW_MAX };

Bytes raw_message() {
    blob_buf b{};
    EXPECT_EQ(0, blob_buf_init(&b, 0));
    blob_put_u32(&b, RAW_ID, 0x11223344);
    blob_put_string(&b, RAW_NAME, "obj");
    void *n = blob_nest_start(&b, RAW_DATA);
    blobmsg_add_string(&b, "k", "v");
    blob_nest_end(&b, n);
    blob_put_u8(&b, RAW_FLAG, 1);
    Bytes out((uint8_t *)b.head, (uint8_t *)b.head + blob_pad_len(b.head));
    blob_buf_free(&b);
    return out;
}

const blob_attr_info raw_rules[RAW_MAX] = {
    {BLOB_ATTR_INT32, 0, 0, nullptr},
    {BLOB_ATTR_STRING, 0, 0, nullptr},
    {BLOB_ATTR_NESTED, 0, 0, nullptr},
    {BLOB_ATTR_INT8, 0, 0, nullptr},
};

TEST(BlobRaw, ParseWithRules) {
    Exact e(raw_message());
    blob_attr *tb[RAW_MAX];
    ASSERT_EQ(RAW_MAX, blob_parse_untrusted(e.attr(), e.len, tb, raw_rules, RAW_MAX));
    EXPECT_EQ(0x11223344u, blob_get_u32(tb[RAW_ID]));
    EXPECT_STREQ("obj", blob_get_string(tb[RAW_NAME]));
    EXPECT_EQ(1, blob_get_u8(tb[RAW_FLAG]));
    EXPECT_TRUE(blobmsg_check_untrusted(blob_data(tb[RAW_DATA]), blob_len(tb[RAW_DATA])));

    // An attribute that breaks its rule reads as missing.
    const blob_attr_info strict[RAW_MAX] = {
        {BLOB_ATTR_STRING, 0, 0, nullptr},
        {BLOB_ATTR_STRING, 0, 3, nullptr},
        {BLOB_ATTR_NESTED, 0, 0, [](const blob_attr_info *, blob_attr *) { return false; }},
        {BLOB_ATTR_INT16, 0, 0, nullptr},
    };
    EXPECT_EQ(0, blob_parse_untrusted(e.attr(), e.len, tb, strict, RAW_MAX));
    for (blob_attr *a : tb)
        EXPECT_EQ(nullptr, a);
    // Without rules, ids at or above max are skipped.
    EXPECT_EQ(2, blob_parse(e.attr(), tb, nullptr, 2));
}

TEST(BlobRaw, FramingErrorsAreRefused) {
    const Bytes good = raw_message();
    struct Case {
        const char *name;
        size_t len; // bytes offered
        std::function<void(Bytes &)> mutate;
    };
    const Case cases[] = {
        {"shorter than the header", 3, [](Bytes &) {}},
        {"shorter than its length", good.size() - 4, [](Bytes &) {}},
        {"length below the header", good.size(), [](Bytes &b) { store32(b, 0, 2); }},
        {"child past the end", good.size(),
         [](Bytes &b) { store32(b, 4, (RAW_ID << 24) | 0x1000); }},
        {"child length 0", good.size(), [](Bytes &b) { store32(b, 4, RAW_ID << 24); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        c.mutate(bad);
        bad.resize(c.len);
        Exact e(bad);
        blob_attr *tb[RAW_MAX];
        EXPECT_EQ(-1, blob_parse_untrusted(e.attr(), e.len, tb, raw_rules, RAW_MAX));
        for (blob_attr *a : tb)
            EXPECT_EQ(nullptr, a);
    }
    EXPECT_FALSE(blob_check_attr_len(nullptr, 100));
}

TEST(BlobRaw, MemdupAndEqual) {
    Exact e(raw_message());
    blob_attr *copy = blob_memdup(e.attr());
    ASSERT_NE(nullptr, copy);
    EXPECT_TRUE(blob_attr_equal(e.attr(), copy));
    ((uint8_t *)copy)[blob_pad_len(copy) - 1] ^= 1;
    EXPECT_FALSE(blob_attr_equal(e.attr(), copy));
    EXPECT_FALSE(blob_attr_equal(e.attr(), nullptr));
    EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
    free(copy);
}

} // namespace
