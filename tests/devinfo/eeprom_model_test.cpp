// The emulated EEPROM that the system tests put in place of the device: it
// must fail the way a real part does, or those tests prove nothing.
#include "eeprom_model.h"
#include "record.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr uint64_t cycle = 5000000; // 5 ms

struct DevinfoEmulator : ::testing::Test {
    std::vector<uint8_t> mem = std::vector<uint8_t>(256, 0xFF);
    eeprom_model m;
    uint64_t now = 1000;

    void SetUp() override { eeprom_model_init(&m, mem.data(), mem.size(), 16, 0x50, 0, cycle); }

    int write(uint16_t address, const uint8_t *data, size_t len, uint16_t bus = 0x50) {
        std::vector<uint8_t> out = {uint8_t(address >> 8), uint8_t(address)};
        out.insert(out.end(), data, data + len);
        i2c_msg msg = {bus, 0, uint16_t(out.size()), out.data()};
        return eeprom_model_transfer(&m, &msg, 1, now);
    }

    int read(uint16_t address, uint8_t *buf, size_t len) {
        uint8_t where[2] = {uint8_t(address >> 8), uint8_t(address)};
        i2c_msg msgs[2] = {{0x50, 0, 2, where}, {0x50, I2C_M_RD, uint16_t(len), buf}};
        return eeprom_model_transfer(&m, msgs, 2, now);
    }

    static std::vector<uint8_t> pattern(size_t len) {
        std::vector<uint8_t> p(len);
        for (size_t i = 0; i < len; i++) {
            p[i] = uint8_t(i + 1);
        }
        return p;
    }
};

TEST_F(DevinfoEmulator, OneMessageLongerThanAPageWrapsInsideThatPage) {
    std::vector<uint8_t> data = pattern(40);
    ASSERT_EQ(write(0, data.data(), data.size()), 0); // acknowledged all the same
    now += cycle;
    std::vector<uint8_t> back(40);
    ASSERT_EQ(read(0, back.data(), back.size()), 0);
    EXPECT_NE(back, data);
    // Bytes 32..39 landed on 0..7, bytes 24..31 stayed on 8..15, and the
    // second and third pages were never written.
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(mem[i], data[32 + i]) << i;
        EXPECT_EQ(mem[8 + i], data[24 + i]) << i;
    }
    for (size_t i = 16; i < 40; i++) {
        EXPECT_EQ(mem[i], 0xFF) << i;
    }
}

TEST_F(DevinfoEmulator, PageSizedChunksAfterEachWriteCycleKeepTheData) {
    std::vector<uint8_t> data = pattern(40);
    for (size_t at = 0; at < data.size();) {
        size_t len = chunk_length(at, data.size() - at, m.page_size);
        ASSERT_EQ(write(uint16_t(at), data.data() + at, len), 0) << at;
        now += cycle;
        at += len;
    }
    std::vector<uint8_t> back(40);
    ASSERT_EQ(read(0, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
}

TEST_F(DevinfoEmulator, AcknowledgesNothingDuringTheWriteCycle) {
    uint8_t b = 0x42;
    ASSERT_EQ(write(3, &b, 1), 0);
    uint8_t got = 0;
    now += cycle - 1;
    EXPECT_EQ(read(3, &got, 1), ENXIO);
    EXPECT_EQ(write(4, &b, 1), ENXIO);
    EXPECT_EQ(mem[4], 0xFF); // a refused write stores nothing
    now += 1;
    EXPECT_EQ(read(3, &got, 1), 0);
    EXPECT_EQ(got, 0x42);
}

TEST_F(DevinfoEmulator, AddressOnlyWritesAndReadsStartNoWriteCycle) {
    uint8_t where[2] = {0, 0};
    i2c_msg msg = {0x50, 0, 2, where};
    ASSERT_EQ(eeprom_model_transfer(&m, &msg, 1, now), 0);
    uint8_t got[4];
    EXPECT_EQ(read(0, got, sizeof got), 0);
    EXPECT_EQ(read(0, got, sizeof got), 0);
}

TEST_F(DevinfoEmulator, WriteProtectAcknowledgesAndKeepsNothing) {
    eeprom_model_init(&m, mem.data(), mem.size(), 16, 0x50, 1, cycle);
    std::vector<uint8_t> data = pattern(16);
    EXPECT_EQ(write(0, data.data(), data.size()), 0);
    EXPECT_EQ(mem, std::vector<uint8_t>(256, 0xFF));
    uint8_t got;
    EXPECT_EQ(read(0, &got, 1), 0); // no write cycle either
}

TEST_F(DevinfoEmulator, OtherBusAddressesAreNotAcknowledged) {
    uint8_t b = 1;
    EXPECT_EQ(write(0, &b, 1, 0x51), ENXIO);
    EXPECT_EQ(mem[0], 0xFF);
}

TEST_F(DevinfoEmulator, ReadsWrapAtTheEndOfTheMemory) {
    mem[254] = 0xA;
    mem[255] = 0xB;
    mem[0] = 0xC;
    uint8_t got[3];
    ASSERT_EQ(read(254, got, 3), 0);
    EXPECT_EQ(got[0], 0xA);
    EXPECT_EQ(got[1], 0xB);
    EXPECT_EQ(got[2], 0xC);
}

} // namespace
