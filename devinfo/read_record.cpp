#include "bytes.h"
#include "commands.h"
#include "eeprom.h"
#include "member.h"
#include "record.h"

#include <cstdio>

namespace {

constexpr size_t capacity = TAV_EEPROM_CAPACITY;

// Reads the stored text into a buffer ended after its last byte; null when
// there is no readable record with text. Reports failed transfers.
byte_buffer read_text() {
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

    uint8_t header[info_header_size] = {};
    if (dev.read(0, header, sizeof header) < 0) {
        perror("ioctl I2C_RDWR");
        return nullptr;
    }
    uint32_t n = 0;
    // A length beyond the device or one message is a damaged header: taken
    // as no record, never read into a buffer shorter than the transfer.
    if (parse_info_header(header, capacity, &n) != header_check::record || n == 0) {
        return nullptr;
    }
    size_t size = info_header_size + n;
    byte_buffer record = allocate_bytes(size + 1);
    if (!record) {
        return nullptr;
    }
    if (dev.read(0, record.get(), uint16_t(size)) < 0) {
        perror("ioctl I2C_RDWR");
        return nullptr;
    }
    record[size] = 0;
    return record;
}

} // namespace

int read_member(const char *key) {
    byte_buffer record = read_text();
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
