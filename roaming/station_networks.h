// The profile writer of station_networks: wpa_supplicant network blocks for
// the enabled profiles of one station interface, from the UCI packages
// "wireless" (is the interface in use?) and "tavsta" (the profiles).
#pragma once

#include <cstddef>
#include <cstdio>

#include "supplicant_syntax.h"
#include "uci_option.h"

// Longest option value taken, in bytes: as much as the supplicant
// reads of a line. A profile with a longer value is left out whole, as one
// with a line feed is: a cut value would give the supplicant a different
// network or key than the one configured.
constexpr size_t profile_value_max = kSyntaxValueMax;

// Room for one block: six values of at most profile_value_max characters
// and the fixed text around them (under 200 characters).
constexpr size_t profile_block_max = 6 * profile_value_max + 512;

// One network block as text, built before anything of it is written.
struct profile_block {
    char text[profile_block_max];
    size_t len;
};

// Writes to out the blocks of vif's profiles ("sta02", "sta03", "sta04" for
// "sta0", and so on), or nothing when vif is not "sta0" to "sta3" or its
// "disabled" option in "wireless" is not exactly "0". vif may be NULL. Each
// enabled profile that is left out gets one line on err naming it and the
// reason.
void station_networks(const char *vif, option_status_reader read, FILE *out, FILE *err);

// Builds the block of one profile section of "tavsta". Gives true when the
// profile is written; false when it is not in use (nothing on err), or when
// one of its values cannot be written or the supplicant would refuse it,
// or it has no SSID, or a key is stored but its encryption value is neither
// "psk2+ccmp" nor "mixed-psk", which would make it an open network (one
// line on err, naming the profile and the option).
bool set_wpa_param(const char *profile, option_status_reader read, profile_block &block, FILE *err);
