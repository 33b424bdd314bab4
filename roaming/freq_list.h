// A station's candidate frequency list: kFreqSlots slots holding distinct
// non-zero values at the front, 0 in the unused slots after them.
#pragma once

#include "roam_state.h"

#include <cstddef>
#include <cstdint>

using freq_slots = int32_t[kFreqSlots];

// Puts value into the first empty slot unless it is 0 or already listed;
// drops it when no slot is empty.
void freq_list_add(freq_slots &slots, int32_t value);

// Sorts the listed values in ascending order, empty slots last.
void freq_list_sort(freq_slots &slots);

void freq_list_clear(freq_slots &slots);

// The listed values joined by commas without blanks, in slot order, into
// out (size bytes, at least 1). Stops before the first value that would
// not fit whole, so out never ends in a cut number.
void freq_list_text(const freq_slots &slots, char *out, size_t size);

// Copies a comma-separated text into out (size bytes, at least 1); when
// it does not fit whole, keeps the entries before the last comma that
// fits, so that no entry is cut.
void freq_text_fit(const char *text, char *out, size_t size);
