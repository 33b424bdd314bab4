#include "bytes.h"
#include "commands.h"
#include "eeprom.h"
#include "member.h"
#include "record.h"
#include "record_store.h"

#include <cstdio>

namespace {

constexpr eeprom_layout layout = {TAV_EEPROM_CAPACITY, TAV_EEPROM_PAGE_SIZE};

// Reads the stored record, or its second copy when the record at address 0
// is not valid; null when neither is. Reports failed transfers.
byte_buffer read_stored() {
    i2c_eeprom dev(eeprom_bus_address);
    if (dev.open(eeprom_path) < 0) {
        perror("open error");
        return nullptr;
    }
    if (dev.lock() < 0) {
        perror("flock error");
        return nullptr;
    }
    dev.set_timing();
    byte_buffer record;
    uint32_t n = 0;
    if (load_record(dev, layout, &record, &n) == load_result::transfer_failed) {
        perror("ioctl I2C_RDWR");
        return nullptr;
    }
    // A record of length 0 holds no text.
    if (n == 0) {
        return nullptr;
    }
    return record;
}

} // namespace

int read_member(const char *key) {
    byte_buffer record = read_stored();
    if (!record) {
        return 0;
    }
    cJSON *root = cJSON_Parse(reinterpret_cast<const char *>(record.get() + info_header_size));
    if (!root) {
        return 0;
    }
    const char *value = get_string_member(root, key);
    if (value) {
        puts(value);
    }
    cJSON_Delete(root);
    return 0;
}
