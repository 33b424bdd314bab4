// The profile writer of station_networks: wpa_supplicant network blocks for
// the enabled profiles of one station interface, from the UCI packages
// "wireless" (is the interface in use?) and "tavsta" (the profiles).
#pragma once

#include <cstddef>
#include <string>

#include "uci_option.h"

// The reader is read_uci_option_status in the tool; tests pass a fake.

// Longest option value taken, in characters. A profile with a longer value
// is left out whole, as one with a line feed is: a cut value would give the
// supplicant a different network or key than the one configured.
constexpr size_t profile_value_max = 255;

// Appends to out the blocks of vif's profiles ("sta02", "sta03", "sta04" for
// "sta0", and so on), or nothing when vif is not "sta0" to "sta3" or its
// "disabled" option in "wireless" is not exactly "0". vif may be NULL.
void station_networks(const char *vif, option_status_reader read, std::string &out);

// Appends to out the block of one profile section of "tavsta", or nothing
// when the profile is not in use or one of its values cannot be written.
void set_wpa_param(const char *profile, option_status_reader read, std::string &out);
