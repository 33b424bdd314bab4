#include "bytes.h"
#include "commands.h"
#include "eeprom.h"
#include "member.h"
#include "record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t page_size = TAV_EEPROM_PAGE_SIZE;
constexpr size_t capacity = TAV_EEPROM_CAPACITY;
static_assert(page_size >= 1 && page_size <= i2c_eeprom::chunk_max, "write page size");
static_assert(capacity > info_header_size && capacity <= 65536,
              "two memory-address bytes reach 64 KiB");

// Bound of one write cycle: common parts need 5 to 10 ms.
constexpr int write_cycle_ms = 50;

// Writes the record page by page: a single message longer than the rest of
// a page would wrap to the start of that page inside the device.
int write_pages(i2c_eeprom &dev, const uint8_t *record, size_t size) {
    size_t address = 0;
    while (address < size) {
        size_t len = chunk_length(address, size - address, page_size);
        if (dev.write_chunk(uint16_t(address), record + address, len) < 0 ||
            dev.wait_ready(write_cycle_ms) < 0) {
            return -1;
        }
        address += len;
    }
    return 0;
}

} // namespace

int write_record(const char *text) {
    size_t n = strlen(text);
    // Refused before the device is touched, like a record too large: a
    // calling script's quoting error must not replace a good record with
    // one that no reader can use.
    if (!is_json_object(text)) {
        errno = EINVAL;
        perror("record is not a JSON object");
        return 255;
    }
    if (!record_fits(n, capacity)) {
        // Refused before the device is touched, so the stored record stays.
        errno = EFBIG;
        perror("record too large");
        return 255;
    }
    size_t size = info_header_size + n;

    i2c_eeprom dev(eeprom_bus_address);
    if (dev.open(eeprom_path) < 0) {
        perror("open error");
        return 255;
    }
    if (dev.lock() < 0) {
        perror("flock error");
        return 255;
    }
    dev.set_timing();

    byte_buffer record = allocate_bytes(size);
    byte_buffer back = allocate_bytes(size);
    if (!record || !back) {
        perror("malloc error");
        return 255;
    }
    build_record(text, uint32_t(n), record.get());
    if (write_pages(dev, record.get(), size) < 0 || dev.read(0, back.get(), uint16_t(size)) < 0) {
        perror("ioctl I2C_RDWR");
        return 255;
    }
    // The device acknowledges writes that it does not keep (write protect,
    // a page smaller than ours): only reading back shows them.
    if (memcmp(record.get(), back.get(), size) != 0) {
        errno = EIO;
        perror("verify error");
        return 255;
    }
    return 0;
}
