// Cross builds run the unit tests under qemu-user (TAV_EMULATOR names it).
// Where the emulator is known to behave unlike a kernel, a test skips
// itself there and says why; ctest shows the skip, and scripts/cross-test.sh
// lists each with its reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// Skips the current test under the emulator, with the reason.
#define TAV_SKIP_UNDER_EMULATOR(reason)                                                            \
    do {                                                                                           \
        if (const char *tav_emulator = std::getenv("TAV_EMULATOR"))                                \
            GTEST_SKIP() << "under " << tav_emulator << ": " << reason;                            \
    } while (0)
