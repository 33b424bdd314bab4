#include "b64.h"
#include "crc32.h"
#include "message.h"
#include "owned.h"
#include "record.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

std::string encode(const std::string &text) {
    malloc_ptr<char> out(b64_encode(text.c_str()));
    EXPECT_NE(out, nullptr);
    return out ? out.get() : "";
}

// The decoded bytes up to and including the terminator at n.
std::string decode(const std::string &text, size_t n) {
    malloc_ptr<char> out(b64_decode(text.data(), text.size()));
    EXPECT_NE(out, nullptr);
    return out ? std::string(out.get(), n + 1) : "";
}

bytes announcement(const std::string &json) {
    size_t size = 0;
    malloc_ptr<unsigned char> d(build_announcement(json.c_str(), &size));
    EXPECT_NE(d, nullptr);
    return d ? bytes(d.get(), d.get() + size) : bytes();
}

void put_be32(bytes &d, size_t at, uint32_t v) {
    const uint32_t be = htonl(v);
    memcpy(d.data() + at, &be, 4);
}

uint32_t get_be32(const bytes &d, size_t at) {
    uint32_t be;
    memcpy(&be, d.data() + at, 4);
    return ntohl(be);
}

// A datagram with the given header fields and payload bytes; the CRC is
// that of the first length payload bytes (0 when length is 0 or runs past
// the payload).
bytes datagram(uint8_t version, uint8_t type, uint32_t length, const std::string &payload) {
    bytes d(14 + payload.size(), 0);
    const unsigned char head[6] = {0xFE, 0xDC, 0xBA, 0xFF, version, type};
    std::copy(head, head + 6, d.begin());
    std::copy(payload.begin(), payload.end(), d.begin() + 14);
    put_be32(d, 6, length);
    const size_t covered = length <= payload.size() ? length : 0;
    put_be32(d, 10, covered ? crc32_calc(d.data() + 14, covered) : 0);
    return d;
}

TEST(DiscoveryMessage, RequestIsTheFourteenFixedBytes) {
    const discovery_request r = build_request();
    const bytes expected = {0xFE, 0xDC, 0xBA, 0xFF, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes(r.begin(), r.end()), expected);
}

TEST(DiscoveryCrc32, KnownValues) {
    const struct {
        std::string data;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0xCBF43926u},
        {"", 0u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string("\0\0\0\0", 4), 0x2144DF1Cu},
        {"\xff\xff\xff\xff", 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(crc32_calc(c.data.data(), c.data.size()), c.crc);
    }
}

TEST(DiscoveryBase64, Rfc4648VectorsBothWays) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x80", "//6A"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(encode(c.first), c.second);
        EXPECT_EQ(decode(c.second, c.first.size()), c.first + '\0');
    }
}

TEST(DiscoveryBase64, DecodingIsLenient) {
    const struct {
        const char *name;
        std::string text;
        std::string bytes; // the first n decoded bytes
    } cases[] = {
        {"incomplete group ignored", "Zm9vYg", "foo"},
        {"three of four ignored", "Zm9vYmE", "foo"},
        {"shorter than a group", "Zg", ""},
        {"one = anywhere takes one", "QUJD=", "AB"},
        {"== anywhere takes two", "QUJD==", "A"},
        {"== before the data", "QU==QUJD", std::string("A@\0A", 4)},
        {"= in the middle", "QU=DQUJD",
         std::string("A@\x03"
                     "A\x42",
                     5)},
        {"never below zero", "==", ""},
        {"only padding", "====", std::string("\0", 1)},
        {"= counts as 0", "QUJ=", "AB"},
        {"code 123 counts as 0", "QUJ{", "AB@"},
        {"code 255 counts as 0", "QUJ\xff", "AB@"},
        {"code 122 is the last entry", "zzzz", "\xcf\x3c\xf3"},
        {"unknown below 123 counts as 0", "QUJ*", "AB@"},
        {"control character counts as 0", "QUJ\x01", "AB@"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.text, c.bytes.size()), c.bytes + '\0');
    }
}

TEST(DiscoveryBase64, DecodingStopsAtTheLengthOrAZeroByte) {
    malloc_ptr<char> a(b64_decode("QUJDQUJD", 4));
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a.get(), "ABC");
    const char text[] = "QUJD\0QUJD";
    malloc_ptr<char> b(b64_decode(text, sizeof text - 1));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b.get(), "ABC");
    // A text without a terminator is never read past its length.
    std::vector<char> exact = {'Q', 'U', 'J', 'D', 'Q'};
    malloc_ptr<char> c(b64_decode(exact.data(), exact.size()));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c.get(), "ABC");
}

TEST(DiscoveryMessage, AnnouncementCarriesTheBase64TextAndItsCrc) {
    const std::string json = R"({ "ip": "192.168.1.1", "mac": "02:00:00:00:00:01" })";
    const std::string text = encode(json);
    const bytes d = announcement(json);
    ASSERT_EQ(d.size(), 14 + text.size());
    EXPECT_EQ(bytes(d.begin(), d.begin() + 6), (bytes{0xFE, 0xDC, 0xBA, 0xFF, 1, 2}));
    EXPECT_EQ(get_be32(d, 6), text.size());
    EXPECT_EQ(get_be32(d, 10), crc32_calc(text.data(), text.size()));
    EXPECT_EQ(std::string(d.begin() + 14, d.end()), text);
}

// Written out by hand: the same datagram on every processor, whatever its
// byte order (the other cases build theirs with this machine's helpers).
TEST(DiscoveryMessage, AnnouncementIsTheseBytesOnEveryProcessor) {
    const std::string text = "eyJpcCI6IjEwLjAuMC4xIn0="; // {"ip":"10.0.0.1"}
    bytes expected = {0xFE, 0xDC, 0xBA, 0xFF, 1, 2, 0, 0, 0, 24, 0xE3, 0xEA, 0x3A, 0x1D};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(announcement(R"({"ip":"10.0.0.1"})"), expected);
    discovery_message m{};
    ASSERT_EQ(check_message(expected.data(), expected.size(), &m), 0);
    EXPECT_EQ(m.type, 2);
    EXPECT_EQ(std::string(m.payload, m.payload_length), text);
}

struct check_case {
    const char *name;
    bytes data;
    bool accepted;
    uint8_t type;
    std::string payload;
};

void expect_check(const check_case &c) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy: any read past the datagram is a sanitizer error.
    bytes exact = c.data;
    discovery_message m{};
    const int rc = check_message(exact.data(), exact.size(), &m);
    ASSERT_EQ(rc, c.accepted ? 0 : -1);
    if (!c.accepted)
        return;
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(std::string(m.payload, m.payload_length), c.payload);
}

TEST(DiscoveryMessage, CheckAcceptsAndDiscards) {
    const std::string json = R"({ "ip": "10.0.0.1", "mac": "02:00:00:00:00:01" })";
    const std::string text = encode(json);
    const bytes good = announcement(json);
    const discovery_request req = build_request();
    const bytes request(req.begin(), req.end());

    bytes with_zero = datagram(1, 2, uint32_t(text.size() + 4),
                               text.substr(0, 8) + std::string("\0\0\0\0", 4) + text.substr(8));
    bytes crc_flipped = good;
    crc_flipped[12] ^= 0x01;
    bytes trailing = good;
    trailing.push_back('Q');

    std::vector<check_case> cases = {
        {"request", request, true, 1, ""},
        {"announcement", good, true, 2, text},
        {"empty", {}, false, 0, ""},
        {"13 bytes with the magic", bytes(request.begin(), request.begin() + 13), false, 0, ""},
        {"version 0", datagram(0, 1, 0, ""), true, 1, ""},
        {"version 2", datagram(2, 2, uint32_t(text.size()), text), true, 2, text},
        {"version 255", datagram(255, 1, 0, ""), true, 1, ""},
        {"other type handed on", datagram(1, 7, 0, ""), true, 7, ""},
        {"type 0 handed on", datagram(1, 0, 0, ""), true, 0, ""},
        {"length 0 with text: no crc check", datagram(1, 2, 0, text), true, 2, text},
        {"crc field flipped", crc_flipped, false, 0, ""},
        {"zero byte cuts the text", with_zero, true, 2, text.substr(0, 8)},
        {"text runs to the end of the datagram", trailing, true, 2, text + "Q"},
    };
    for (int i = 0; i < 4; ++i) {
        bytes bad = good;
        bad[i] ^= 0x10;
        cases.push_back({"bad magic", bad, false, 0, ""});
    }
    const uint32_t too_long[] = {uint32_t(text.size() + 1), 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF2u,
                                 0xFFFFFFFFu};
    for (uint32_t l : too_long) {
        bytes bad = good;
        put_be32(bad, 6, l);
        cases.push_back({"length past the end", bad, false, 0, ""});
    }
    for (const auto &c : cases)
        expect_check(c);
}

TEST(DiscoveryMessage, EveryFlippedPayloadBitIsDiscarded) {
    const bytes good = announcement(R"({ "ip": "10.0.0.1", "mac": "02:00:00:00:00:01" })");
    for (size_t i = 14; i < good.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            bytes bad = good;
            bad[i] ^= uint8_t(1u << bit);
            discovery_message m{};
            EXPECT_EQ(check_message(bad.data(), bad.size(), &m), -1)
                << "byte " << i << " bit " << bit;
        }
    }
}

TEST(DiscoveryMessage, ReceiveLimitBoundsTheLength) {
    // 1010 Base64 characters fill 1024 bytes exactly; one more cannot arrive
    // whole, and the cut datagram fails the length check.
    const std::string fits(1010, 'A');
    expect_check({"1024 bytes", datagram(1, 2, 1010, fits), true, 2, fits});
    bytes cut = datagram(1, 2, 1011, std::string(1011, 'A'));
    cut.resize(discovery_receive_limit);
    expect_check({"cut to 1024", cut, false, 0, ""});
}

TEST(DiscoveryMessage, UnalignedDatagramIsRead) {
    const bytes good = announcement(R"({ "ip": "10.0.0.1" })");
    for (size_t offset = 1; offset < 4; ++offset) {
        SCOPED_TRACE(offset);
        bytes shifted(offset, 0);
        shifted.insert(shifted.end(), good.begin(), good.end());
        discovery_message m{};
        ASSERT_EQ(check_message(shifted.data() + offset, good.size(), &m), 0);
        EXPECT_EQ(m.payload_length, good.size() - 14);
    }
}

TEST(DiscoveryMessage, MutatedDatagramsStayInsideTheirBytes) {
    // Exact-size heap copies of mutated announcements: under the sanitizers
    // any read beyond a datagram fails here.
    const bytes good =
        announcement(R"({ "ip": "10.0.0.1", "mac": "02:00:00:00:00:01", "proto": "mqtt", )"
                     R"("port": 1883 })");
    std::mt19937 rng(6);
    size_t accepted = 0, records = 0;
    for (int i = 0; i < 20000; ++i) {
        bytes d = good;
        switch (rng() % 4) {
        case 0:
            d.resize(rng() % (d.size() + 1));
            break;
        case 1:
            put_be32(d, 6, uint32_t(rng()));
            break;
        case 2:
            d[14 + rng() % (d.size() - 14)] = uint8_t(rng());
            put_be32(d, 10, crc32_calc(d.data() + 14, d.size() - 14));
            break;
        default:
            put_be32(d, 6, 0);
            d.resize(14 + rng() % (d.size() - 13));
            break;
        }
        bytes exact(d);
        discovery_message m{};
        if (check_message(exact.data(), exact.size(), &m) != 0)
            continue;
        ++accepted;
        const auto *start = reinterpret_cast<const char *>(exact.data());
        ASSERT_GE(m.payload, start + 14);
        ASSERT_LE(m.payload + m.payload_length, start + exact.size());
        announcement_record r;
        records += read_record(m.payload, m.payload_length, &r) == 0;
    }
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(records, 100u);
}

} // namespace
