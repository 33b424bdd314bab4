#include "commands.h"
#include "eeprom.h"
#include "member.h"
#include "record.h"
#include "record_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr eeprom_layout layout = {TAV_EEPROM_CAPACITY, TAV_EEPROM_PAGE_SIZE};
static_assert(layout.page_size >= 1 && layout.page_size <= i2c_eeprom::chunk_max,
              "write page size");
static_assert(layout.capacity > info_header_size && layout.capacity <= 65536,
              "two memory-address bytes reach 64 KiB");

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
    if (!record_fits(n, layout.capacity)) {
        // Refused before the device is touched, so the stored record stays.
        errno = EFBIG;
        perror("record too large");
        return 255;
    }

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

    switch (store_record(dev, layout, text, n)) {
    case store_result::stored:
        return 0;
    case store_result::transfer_failed:
        perror("ioctl I2C_RDWR");
        break;
    case store_result::verify_failed:
        perror("verify error");
        break;
    case store_result::no_memory:
        errno = ENOMEM;
        perror("malloc error");
        break;
    }
    return 255;
}
