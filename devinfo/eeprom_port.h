// What the record code needs of the device, so that it runs against the
// I2C adapter (eeprom.h) and, in the tests, against an emulated part.
#pragma once

#include <cstddef>
#include <cstdint>

// Each call is one I2C transfer (a page write also waits for its write
// cycle); 0, or -1 with errno set.
class eeprom_port {
  public:
    // Reads len bytes from memory address `address` into buf.
    virtual int read(uint16_t address, uint8_t *buf, uint16_t len) = 0;
    // Writes len bytes (1 to a page, all inside one write page) from
    // memory address `address`, and waits until the device has stored them.
    virtual int write_page(uint16_t address, const uint8_t *data, size_t len) = 0;

  protected:
    ~eeprom_port() = default;
};
