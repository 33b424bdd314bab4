// The EEPROM on an i2c-dev adapter: two memory-address bytes (big-endian)
// ahead of every access, transfers through I2C_RDWR. Owns the descriptor.
// Every call that fails gives -1 with errno set; reporting is the caller's.
#pragma once

#include "eeprom_port.h"

#include <cstddef>
#include <cstdint>

class i2c_eeprom final : public eeprom_port {
  public:
    // Longest data part of one write_chunk().
    static constexpr size_t chunk_max = 512;

    explicit i2c_eeprom(uint16_t bus_address) : bus_address_(bus_address) {}
    ~i2c_eeprom();
    i2c_eeprom(const i2c_eeprom &) = delete;
    i2c_eeprom &operator=(const i2c_eeprom &) = delete;

    // Opens the adapter node for reading and writing.
    int open(const char *path);

    // Takes the exclusive lock of the node, waiting for any other holder, so
    // that the transfers of two runs never interleave; held until the
    // descriptor is closed.
    int lock();

    // Adapter timeout 1 (10 ms) and 2 retries; the results are ignored.
    void set_timing();

    // One transfer: the memory address, then a read of len bytes into buf.
    int read(uint16_t address, uint8_t *buf, uint16_t len) override;

    // write_chunk, then wait_ready for one write cycle at most.
    int write_page(uint16_t address, const uint8_t *data, size_t len) override;

    // One write message: the memory address, then len (1 to chunk_max) bytes.
    // The caller keeps the chunk inside one write page.
    int write_chunk(uint16_t address, const uint8_t *data, size_t len);

    // Waits for the end of the write cycle that the last chunk started: the
    // device answers no transfer until then, so a one-byte read is retried
    // until it goes through, for at most timeout_ms. On time-out errno is
    // that of the last refused try.
    int wait_ready(int timeout_ms);

  private:
    // Bound of one write cycle: common parts need 5 to 10 ms.
    static constexpr int write_cycle_ms = 50;

    int fd_ = -1;
    uint16_t bus_address_;
};
