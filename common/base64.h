// Base64 (RFC 4648 alphabet, "=" padding) into a buffer that grows in 64 KiB
// blocks.
#pragma once

#include <cstdint>

// Number of 64 KiB blocks held by the output buffer of the encoding under way
// (or of the last one). Shared by every encoding: one at a time.
extern int32_t bufc;

// Encodes length bytes (any values) into a newly allocated NUL-terminated text
// of 4 * ceil(length / 3) characters; the allocation is a whole number of
// 64 KiB blocks. The caller frees it with free(). Null when memory ran out.
char *base64_encode(const unsigned char *data, int32_t length);
