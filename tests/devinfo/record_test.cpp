#include "record.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes header_of(uint32_t n) {
    bytes out(info_header_size);
    build_info_header(n, out.data());
    return out;
}

bytes raw_header(const std::string &tag, uint8_t version, uint8_t reserved, uint32_t n) {
    bytes out(tag.begin(), tag.end());
    out.resize(6);
    out.push_back(version);
    out.push_back(reserved);
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(n >> (8 * i)));
    }
    return out;
}

TEST(DevinfoHeader, BuildsTagVersionReservedZeroAndLittleEndianLength) {
    struct {
        uint32_t n;
        bytes expected;
    } cases[] = {
        {0, {'T', 'A', 'V', 'I', 'N', 'F', 1, 0, 0, 0, 0, 0}},
        {1, {'T', 'A', 'V', 'I', 'N', 'F', 1, 0, 1, 0, 0, 0}},
        {0x01020304, {'T', 'A', 'V', 'I', 'N', 'F', 1, 0, 4, 3, 2, 1}},
        {0xFFFFFFFF, {'T', 'A', 'V', 'I', 'N', 'F', 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(header_of(c.n), c.expected);
    }
}

TEST(DevinfoHeader, RecordIsHeaderThenTextWithoutTerminator) {
    const char text[] = "{\"a\":\"b\"}";
    uint32_t n = sizeof text - 1;
    bytes out(info_header_size + n + 1, 0xAA);
    build_record(text, n, out.data());
    bytes expected = header_of(n);
    expected.insert(expected.end(), text, text + n);
    expected.push_back(0xAA);
    EXPECT_EQ(out, expected);
}

TEST(DevinfoHeader, ParseAcceptsOnlyOurTagAndLengthsThatCanBeRead) {
    struct {
        const char *name;
        bytes header;
        size_t capacity;
        header_check result;
        uint32_t n; // expected when result is record
    } cases[] = {
        {"own record", header_of(9), 32768, header_check::record, 9},
        {"own round trip of a big length", header_of(32756), 32768, header_check::record, 32756},
        {"length 0", header_of(0), 32768, header_check::record, 0},
        {"version and reserved not examined", raw_header("TAVINF", 7, 0xEE, 5), 32768,
         header_check::record, 5},
        {"foreign tag", raw_header("TAVINX", 1, 0, 5), 32768, header_check::foreign, 0},
        {"tag case differs", raw_header("tavinf", 1, 0, 5), 32768, header_check::foreign, 0},
        {"blank EEPROM", bytes(12, 0xFF), 32768, header_check::foreign, 0},
        {"zeroed EEPROM", bytes(12, 0x00), 32768, header_check::foreign, 0},
        {"one byte past the device", header_of(32757), 32768, header_check::too_long, 0},
        {"damaged length", header_of(0xFFFFFFFF), 32768, header_check::too_long, 0},
        {"largest length of one message", header_of(65523), 65536, header_check::record, 65523},
        {"one byte past one message", header_of(65524), 65536, header_check::too_long, 0},
        {"length that wraps a 32-bit sum", header_of(0xFFFFFFF4), 65536, header_check::too_long, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t n = 0x5A5A5A5A;
        EXPECT_EQ(parse_info_header(c.header.data(), c.capacity, &n), c.result);
        EXPECT_EQ(n, c.result == header_check::record ? c.n : 0x5A5A5A5A);
    }
}

TEST(DevinfoHeader, RecordFitsTheDeviceAndOneMessage) {
    struct {
        size_t n, capacity;
        bool fits;
    } cases[] = {
        {0, 32768, true},     {32756, 32768, true},  {32757, 32768, false},
        {65523, 65536, true}, {65524, 65536, false}, {0, 12, true},
        {1, 12, false},       {0, 11, false},        {size_t(-1), 65536, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " in " + std::to_string(c.capacity));
        EXPECT_EQ(record_fits(c.n, c.capacity), c.fits);
    }
}

TEST(DevinfoSecondCopy, LiesOnThePageBoundaryAtOrBelowHalfThePartAndFitsWhatItHolds) {
    struct {
        size_t capacity, page, address, room, largest_twice; // largest n that fits twice
    } cases[] = {
        {32768, 32, 16384, 16380, 16368},
        {65536, 512, 32768, 32768 - 4, 32752},
        {4096, 32, 2048, 2044, 2032},
        {250, 7, 119, 127, 107},
        {256, 1, 128, 124, 112},
        {33, 32, 0, 0, 0},
        {28, 1, 14, 0, 0},
        {13, 1, 6, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " bytes, page " + std::to_string(c.page));
        EXPECT_EQ(backup_address(c.capacity, c.page), c.address);
        EXPECT_EQ(backup_room(c.capacity, c.page), c.room);
        if (c.largest_twice) {
            EXPECT_TRUE(fits_two_copies(c.largest_twice, c.capacity, c.page));
            EXPECT_TRUE(fits_two_copies(0, c.capacity, c.page));
        }
        EXPECT_FALSE(fits_two_copies(c.largest_twice + 1, c.capacity, c.page));
        EXPECT_FALSE(fits_two_copies(size_t(-1), c.capacity, c.page));
    }
}

TEST(DevinfoSecondCopy, TheCheckValueCoversHeaderAndText) {
    const char text[] = "{\"sn\":\"A1\"}";
    const uint32_t n = sizeof text - 1;
    bytes copy(info_header_size + n + check_value_size);
    build_record(text, n, copy.data());
    seal_copy(copy.data(), n);
    EXPECT_TRUE(copy_is_sealed(copy.data(), n));
    // zlib's CRC-32 of the record, little-endian after it.
    const uint8_t crc[] = {copy[copy.size() - 4], copy[copy.size() - 3], copy[copy.size() - 2],
                           copy[copy.size() - 1]};
    EXPECT_EQ(uint32_t(crc[0] | crc[1] << 8 | crc[2] << 16 | uint32_t(crc[3]) << 24), 0x48A9D1F4u);
    for (size_t i = 0; i < copy.size(); i++) {
        SCOPED_TRACE(i);
        bytes damaged = copy;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(copy_is_sealed(damaged.data(), n));
    }
}

std::vector<size_t> plan(size_t size, size_t page) {
    std::vector<size_t> lengths;
    for (size_t at = 0; at < size;) {
        size_t len = chunk_length(at, size - at, page);
        lengths.push_back(len);
        at += len;
    }
    return lengths;
}

TEST(DevinfoChunks, PlansWholePagesAndAShortLastChunk) {
    struct {
        size_t size, page;
        std::vector<size_t> lengths;
    } cases[] = {
        {12, 32, {12}},        {32, 32, {32}},    {33, 32, {32, 1}}, {100, 32, {32, 32, 32, 4}},
        {40, 16, {16, 16, 8}}, {3, 1, {1, 1, 1}}, {64, 64, {64}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, page " + std::to_string(c.page));
        EXPECT_EQ(plan(c.size, c.page), c.lengths);
    }
}

TEST(DevinfoChunks, NoChunkCrossesAPageBoundaryFromAnyAddress) {
    for (size_t page : {1u, 8u, 16u, 32u, 64u, 128u}) {
        for (size_t address = 0; address < 3 * page; address++) {
            for (size_t remaining = 1; remaining < 3 * page; remaining++) {
                size_t len = chunk_length(address, remaining, page);
                ASSERT_GE(len, 1u);
                ASSERT_LE(len, remaining);
                ASSERT_EQ(address / page, (address + len - 1) / page)
                    << "page " << page << " at " << address;
                // Maximal: either all that is left, or up to the page end.
                ASSERT_TRUE(len == remaining || (address + len) % page == 0);
            }
        }
    }
}

} // namespace
