// The two runs of tavinfo. Each reports its failures on standard error in
// the perror form and gives the exit status of the run.
#pragma once

// The EEPROM of the record: bus address 0x50 on the first I2C adapter.
constexpr const char *eeprom_path = "/dev/i2c-0";
constexpr unsigned eeprom_bus_address = 0x50;

// Writes a whole new record holding text (stored byte for byte, JSON or
// not) and reads it back to check it. 0 when the device holds it, else 255.
int write_record(const char *text);

// Prints the text value of the member key of the stored record with a line
// end, or nothing when there is no such record or member. Always 0.
int read_member(const char *key);
