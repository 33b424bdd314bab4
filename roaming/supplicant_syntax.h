// What wpa_supplicant's configuration reader accepts in the values that
// station_networks writes, so that one bad profile is left out instead of
// making the supplicant refuse the whole file. The values are checked as the
// reader sees them on their line: a '#' outside double quotes starts a
// comment, and blanks at the end of the line are dropped.
#pragma once

#include <cstddef>

// Longest value the checks take, in characters.
constexpr size_t kSyntaxValueMax = 255;

// Each gives nullptr when the supplicant takes the value for its option, or
// a short text that says why it would not. value has at most
// kSyntaxValueMax characters.
const char *ssid_problem(const char *value);
const char *bssid_problem(const char *value);
const char *priority_problem(const char *value);
// The key as "psk" takes it and, with sae, as "sae_password" does too.
const char *key_problem(const char *value, bool sae);

// True when the SSID the supplicant reads from value has no octets (empty,
// "", P"", or NULL, which unsets it): such a network matches any open access
// point. value must have passed ssid_problem.
bool ssid_is_wildcard(const char *value);
