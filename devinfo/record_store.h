// The record on the device: the order in which a new one is written, so that
// a power cut at any transfer leaves either the old record or the new one,
// and the second copy (record.h) that a reader falls back on when the record
// at address 0 is not valid. Works through eeprom_port, which tavinfo wires
// to the I2C adapter and the tests to an emulated part.
#pragma once

#include "bytes.h"
#include "eeprom_port.h"

#include <cstddef>
#include <cstdint>

struct eeprom_layout {
    size_t capacity;  // bytes of the part, 13 to 65536
    size_t page_size; // bytes of a write page, at least 1
};

enum class store_result {
    stored,
    transfer_failed, // errno is that of the transfer
    verify_failed,   // the device acknowledged bytes that it did not keep
    no_memory,
};

// Replaces the record with one holding text (n bytes, fitting the part as
// record_fits says). In this order:
//  1. When the record at address 0 is valid and fits twice, the second copy
//     is made equal to it (a part that an older writer programmed has none).
//  2. The record at address 0: first its tag is blanked (0xFF, as erased),
//     so that from here on it reads as no record; then the rest of the
//     header and the text, read back; then the tag, read back with the rest.
//  3. The second copy, the same way, when the new record fits twice.
// When the record at address 0 does not fit twice, step 1 blanks a second
// copy left beyond it, so that a cut never brings back an older record.
// A cut during 1 leaves the old record at address 0, during 2 the old one in
// the second copy (or, when the old record did not fit twice, no record),
// during 3 the new one at address 0. The writes never touch the record at
// address 0 while it is valid, except through step 2.
store_result store_record(eeprom_port &dev, const eeprom_layout &layout, const char *text,
                          size_t n);

enum class load_result {
    record,          // *out holds header and text, ended after the text
    none,            // neither the record nor the second copy is valid
    transfer_failed, // errno is that of the transfer
};

// Reads the record at address 0, or the second copy when that record is not
// valid (a foreign tag or a length the part cannot hold). On record, *n is
// the text length and the text starts at info_header_size in *out.
load_result load_record(eeprom_port &dev, const eeprom_layout &layout, byte_buffer *out,
                        uint32_t *n);
