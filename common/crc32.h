// CRC-32/ISO-HDLC (IEEE 802.3, zlib's crc32): reflected polynomial
// 0xEDB88320, register preset to all ones, result inverted.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of count bytes from start; 0 for no bytes. Table-driven, one
// table step per byte.
uint32_t crc32_calc(const void *start, size_t count);
