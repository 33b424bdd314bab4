// A malloc'd byte buffer that frees itself; null when the allocation failed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(uint8_t *p) const { free(p); }
};
using byte_buffer = std::unique_ptr<uint8_t[], free_deleter>;

inline byte_buffer allocate_bytes(size_t size) {
    return byte_buffer(static_cast<uint8_t *>(calloc(size, 1)));
}
