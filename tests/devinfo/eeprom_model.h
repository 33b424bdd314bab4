/* An emulated I2C EEPROM with two memory-address bytes, as the 24C32 to
 * 24C512 parts behave on the bus: a write message carries the memory address
 * (big-endian) and then data that the device stores within one write page,
 * wrapping to the start of that page when it runs past its end; then the
 * device starts its write cycle and acknowledges nothing until it is over.
 * Reads go on from the address counter and wrap at the end of the memory.
 * With write protect the device acknowledges data and keeps none of it, as
 * with its WP pin held high. */
#pragma once

#include <linux/i2c.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct eeprom_model {
    uint8_t *mem; /* capacity bytes, owned by the caller */
    size_t capacity;
    size_t page_size;
    uint16_t bus_address; /* 7-bit */
    int write_protect;
    uint64_t write_cycle_ns;
    /* State: */
    uint64_t busy_until_ns; /* end of the write cycle in progress */
    size_t counter;         /* the device's address counter */
};

/* Sets up m over mem with the device's settings and an idle state. */
void eeprom_model_init(struct eeprom_model *m, uint8_t *mem, size_t capacity, size_t page_size,
                       uint16_t bus_address, int write_protect, uint64_t write_cycle_ns);

/* Serves one combined transfer (messages joined by repeated starts, one
 * stop at the end) at time now_ns. Gives 0, or ENXIO when the device does
 * not acknowledge (another bus address, or a write cycle in progress); a
 * refused transfer changes nothing. */
int eeprom_model_transfer(struct eeprom_model *m, const struct i2c_msg *msgs, size_t count,
                          uint64_t now_ns);

#ifdef __cplusplus
}
#endif
