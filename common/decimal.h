// Decimal numbers in option values and command output.
#pragma once

#include <cstdint>

// Reads text the way strtol does with base 10: leading blanks and a sign
// are allowed, reading stops at the first character that is no digit, and
// text without digits gives 0. Values outside the signed 32-bit range
// saturate at its ends, as strtol does where long has 32 bits (the device),
// so the result is the same on every target and never overflows as atoi's.
int32_t parse_decimal(const char *text);

// a + b, saturated to the signed 32-bit range.
int32_t add_saturated(int32_t a, int32_t b);
