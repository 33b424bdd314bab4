#include "eeprom_model.h"

#include <errno.h>

void eeprom_model_init(struct eeprom_model *m, uint8_t *mem, size_t capacity, size_t page_size,
                       uint16_t bus_address, int write_protect, uint64_t write_cycle_ns) {
    m->mem = mem;
    m->capacity = capacity;
    m->page_size = page_size;
    m->bus_address = bus_address;
    m->write_protect = write_protect;
    m->write_cycle_ns = write_cycle_ns;
    m->busy_until_ns = 0;
    m->counter = 0;
}

/* Gives the number of data bytes stored (kept or, with write protect, not). */
static size_t serve_write(struct eeprom_model *m, const struct i2c_msg *msg) {
    if (msg->len < 2) {
        return 0; /* an address alone, or half of one: nothing changes */
    }
    size_t address = (((size_t)msg->buf[0] << 8) | msg->buf[1]) % m->capacity;
    size_t page = address - address % m->page_size;
    size_t offset = address - page;
    size_t data = msg->len - 2u;
    for (size_t i = 0; i < data; i++) {
        size_t at = page + (offset + i) % m->page_size;
        if (!m->write_protect && at < m->capacity) {
            m->mem[at] = msg->buf[2 + i];
        }
    }
    m->counter = (page + (offset + data) % m->page_size) % m->capacity;
    return data;
}

static void serve_read(struct eeprom_model *m, const struct i2c_msg *msg) {
    for (size_t i = 0; i < msg->len; i++) {
        msg->buf[i] = m->mem[m->counter];
        m->counter = (m->counter + 1) % m->capacity;
    }
}

int eeprom_model_transfer(struct eeprom_model *m, const struct i2c_msg *msgs, size_t count,
                          uint64_t now_ns) {
    if (now_ns < m->busy_until_ns) {
        return ENXIO;
    }
    for (size_t i = 0; i < count; i++) {
        if (msgs[i].addr != m->bus_address) {
            return ENXIO;
        }
    }
    size_t stored = 0;
    for (size_t i = 0; i < count; i++) {
        if (msgs[i].flags & I2C_M_RD) {
            serve_read(m, &msgs[i]);
        } else {
            stored += serve_write(m, &msgs[i]);
        }
    }
    /* The write cycle starts at the stop condition; a protected device has
     * nothing to program. */
    if (stored > 0 && !m->write_protect) {
        m->busy_until_ns = now_ns + m->write_cycle_ns;
    }
    return 0;
}
