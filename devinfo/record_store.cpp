#include "record_store.h"

#include "record.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr uint8_t erased = 0xFF;
constexpr size_t tag_size = sizeof(info_header::tag);

// A copy as read from the device: when valid, its header and text (and the
// check value of a second copy), with a zero after the text.
struct stored_copy {
    bool valid = false;
    uint32_t n = 0;
    byte_buffer bytes;
};

// Reads the copy at `at`, whose header and text have room bytes at most;
// sealed: it carries a check value. A copy that is not valid is no failure.
store_result read_copy(eeprom_port &dev, size_t at, size_t room, bool sealed, stored_copy *out) {
    out->valid = false;
    if (room < info_header_size) {
        return store_result::stored;
    }
    uint8_t header[info_header_size];
    if (dev.read(uint16_t(at), header, sizeof header) < 0) {
        return store_result::transfer_failed;
    }
    uint32_t n = 0;
    if (parse_info_header(header, room, &n) != header_check::record) {
        return store_result::stored;
    }
    size_t size = info_header_size + n + (sealed ? check_value_size : 0);
    byte_buffer bytes = allocate_bytes(size + 1);
    if (!bytes) {
        return store_result::no_memory;
    }
    if (dev.read(uint16_t(at), bytes.get(), uint16_t(size)) < 0) {
        return store_result::transfer_failed;
    }
    if (sealed && !copy_is_sealed(bytes.get(), n)) {
        return store_result::stored;
    }
    bytes[info_header_size + n] = 0;
    out->valid = true;
    out->n = n;
    out->bytes = std::move(bytes);
    return store_result::stored;
}

// Writes len bytes from `at` page by page: a single message longer than the
// rest of a page would wrap to the start of that page inside the device.
store_result write_span(eeprom_port &dev, const eeprom_layout &layout, size_t at,
                        const uint8_t *data, size_t len) {
    for (size_t done = 0; done < len;) {
        size_t chunk = chunk_length(at + done, len - done, layout.page_size);
        if (dev.write_page(uint16_t(at + done), data + done, chunk) < 0) {
            return store_result::transfer_failed;
        }
        done += chunk;
    }
    return store_result::stored;
}

// The device acknowledges writes that it does not keep (write protect, a
// page smaller than ours): only reading back shows them.
store_result verify(eeprom_port &dev, size_t at, const uint8_t *expected, size_t size) {
    byte_buffer back = allocate_bytes(size);
    if (!back) {
        return store_result::no_memory;
    }
    if (dev.read(uint16_t(at), back.get(), uint16_t(size)) < 0) {
        return store_result::transfer_failed;
    }
    if (memcmp(back.get(), expected, size) != 0) {
        errno = EIO;
        return store_result::verify_failed;
    }
    return store_result::stored;
}

// Makes the copy at `at` read as none: its tag as erased.
store_result blank_tag(eeprom_port &dev, const eeprom_layout &layout, size_t at) {
    uint8_t blank[tag_size];
    memset(blank, erased, sizeof blank);
    return write_span(dev, layout, at, blank, sizeof blank);
}

// Writes copy (size bytes, its header first) at `at` so that it becomes
// valid only with the last write, once everything else reads back right.
store_result write_copy(eeprom_port &dev, const eeprom_layout &layout, size_t at,
                        const uint8_t *copy, size_t size) {
    byte_buffer staged = allocate_bytes(size);
    if (!staged) {
        return store_result::no_memory;
    }
    memcpy(staged.get(), copy, size);
    memset(staged.get(), erased, tag_size);
    store_result r = blank_tag(dev, layout, at);
    if (r == store_result::stored) {
        r = write_span(dev, layout, at + tag_size, copy + tag_size, size - tag_size);
    }
    if (r == store_result::stored) {
        r = verify(dev, at, staged.get(), size);
    }
    if (r == store_result::stored) {
        r = write_span(dev, layout, at, copy, tag_size);
    }
    if (r == store_result::stored) {
        r = verify(dev, at, copy, size);
    }
    return r;
}

// Writes the second copy of record (a header and n text bytes).
store_result write_second_copy(eeprom_port &dev, const eeprom_layout &layout, const uint8_t *record,
                               uint32_t n) {
    size_t size = info_header_size + n;
    byte_buffer copy = allocate_bytes(size + check_value_size);
    if (!copy) {
        return store_result::no_memory;
    }
    memcpy(copy.get(), record, size);
    seal_copy(copy.get(), n);
    return write_copy(dev, layout, backup_address(layout.capacity, layout.page_size), copy.get(),
                      size + check_value_size);
}

bool same_record(const stored_copy &a, const stored_copy &b) {
    return a.valid && b.valid && a.n == b.n &&
           memcmp(a.bytes.get(), b.bytes.get(), info_header_size + a.n) == 0;
}

} // namespace

store_result store_record(eeprom_port &dev, const eeprom_layout &layout, const char *text,
                          size_t n) {
    const size_t backup_at = backup_address(layout.capacity, layout.page_size);
    const size_t room = backup_room(layout.capacity, layout.page_size);
    stored_copy old, second;
    store_result r = read_copy(dev, 0, layout.capacity, false, &old);
    if (r == store_result::stored) {
        r = read_copy(dev, backup_at, room, true, &second);
    }
    if (r != store_result::stored) {
        return r;
    }

    // 1. The second copy holds the record being replaced, or, when that
    // does not fit twice, nothing: never one older than it.
    if (old.valid) {
        const size_t old_size = info_header_size + old.n;
        if (fits_two_copies(old.n, layout.capacity, layout.page_size)) {
            if (!same_record(old, second)) {
                r = write_second_copy(dev, layout, old.bytes.get(), old.n);
                second.valid = true;
            }
        } else if (second.valid && backup_at >= old_size) {
            r = blank_tag(dev, layout, backup_at);
            second.valid = false;
        }
        if (r != store_result::stored) {
            return r;
        }
    }

    // 2. The new record at address 0.
    const size_t size = info_header_size + n;
    byte_buffer record = allocate_bytes(size);
    if (!record) {
        return store_result::no_memory;
    }
    build_record(text, uint32_t(n), record.get());
    r = write_copy(dev, layout, 0, record.get(), size);
    if (r != store_result::stored) {
        return r;
    }

    // 3. The second copy follows it. A record that does not fit twice has
    // none; an older copy left beyond it is blanked by the next write (1.)
    // before anything else changes, and is never read while this record is
    // valid.
    if (fits_two_copies(n, layout.capacity, layout.page_size)) {
        return write_second_copy(dev, layout, record.get(), uint32_t(n));
    }
    return store_result::stored;
}

load_result load_record(eeprom_port &dev, const eeprom_layout &layout, byte_buffer *out,
                        uint32_t *n) {
    stored_copy copy;
    store_result r = read_copy(dev, 0, layout.capacity, false, &copy);
    if (r == store_result::stored && !copy.valid) {
        r = read_copy(dev, backup_address(layout.capacity, layout.page_size),
                      backup_room(layout.capacity, layout.page_size), true, &copy);
    }
    if (r == store_result::transfer_failed) {
        return load_result::transfer_failed;
    }
    if (r != store_result::stored || !copy.valid) {
        return load_result::none;
    }
    *n = copy.n;
    *out = std::move(copy.bytes);
    return load_result::record;
}
