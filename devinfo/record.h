// The device information record: a 12-byte header and a JSON object text,
// stored from memory address 0 of the EEPROM. Plain functions over byte
// buffers; nothing here touches the device.
#pragma once

#include <cstddef>
#include <cstdint>

// The header as it lies in the EEPROM. The length is little-endian whatever
// the host's byte order, so it is kept as bytes.
struct info_header {
    char tag[6];       // "TAVINF", no terminator
    uint8_t version;   // 1
    uint8_t reserved;  // written as 0, never examined when read
    uint8_t length[4]; // n, the number of text bytes, little-endian
};
static_assert(sizeof(info_header) == 12, "the header is 12 bytes in the EEPROM");

constexpr size_t info_header_size = sizeof(info_header);
constexpr uint8_t info_version = 1;
constexpr uint8_t info_reserved = 0;

// Largest length of one I2C message (its length field has 16 bits).
constexpr size_t i2c_message_max = 65535;

// Fills out (info_header_size bytes) with the header for a text of n bytes.
void build_info_header(uint32_t n, uint8_t *out);

// Fills out (info_header_size + n bytes) with the whole record: the header,
// then the n text bytes, with no terminator.
void build_record(const char *text, uint32_t n, uint8_t *out);

enum class header_check {
    record,   // a record of ours whose whole length can be read
    foreign,  // the tag is not ours: a blank or foreign EEPROM
    too_long, // our tag, but a length that no read of the device can give
};

// Looks at the header read from the device (info_header_size bytes). On
// record, *n is the text length; the whole record (header and text) then fits
// one I2C message and the capacity of the device. On the other results *n is
// left alone. Version and reserved byte are not examined.
header_check parse_info_header(const uint8_t *header, size_t capacity, uint32_t *n);

// Whether a text of n bytes makes a record that fits the device and can be
// read back in one I2C message, as every reader of it does.
bool record_fits(size_t n, size_t capacity);

// The second copy. The record at address 0 keeps its format for every
// reader of the EEPROM; tavinfo also keeps a copy of it in the upper half of
// the part, from backup_address: the same header and text, followed by a
// check value, the CRC-32 (zlib's) of header and text, little-endian. A copy
// cut or overwritten part-way fails the check. The record has a second copy
// only when both fit: the record below backup_address, the copy above it.
constexpr size_t check_value_size = 4;

// The first page boundary at or below half the capacity.
size_t backup_address(size_t capacity, size_t page_size);

// Room for the header and text of the second copy: from backup_address to
// the end of the part, less the check value and never more than one I2C
// message; 0 (no second copy) when not even a header fits there or below.
size_t backup_room(size_t capacity, size_t page_size);

// Whether a text of n bytes makes a record that fits the part twice.
bool fits_two_copies(size_t n, size_t capacity, size_t page_size);

// Appends the check value of the record in copy (info_header_size + n bytes)
// after it.
void seal_copy(uint8_t *copy, uint32_t n);

// Whether the check value after the record in copy (info_header_size + n
// bytes, then check_value_size) is that of the record.
bool copy_is_sealed(const uint8_t *copy, uint32_t n);

// Length of the next write chunk that starts at memory address `address`
// with `remaining` bytes still to write: as much as fits before the end of
// the write page, never more than remaining. Both page_size and remaining
// are at least 1.
size_t chunk_length(size_t address, size_t remaining, size_t page_size);
