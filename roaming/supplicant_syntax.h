// What wpa_supplicant's configuration reader accepts in the values that
// station_networks writes, so that one bad profile is left out instead of
// making the supplicant refuse the whole file. Each value is judged as the
// reader sees it on its line "<tab>NAME=VALUE": the reader keeps the first
// kSupplicantLineMax characters of a line and drops the rest unread; a
// comment starts at the first '#' outside a closed pair of double quotes
// (quotes pair up from the left, a backslash escapes none of them, and a
// quote without a partner is an ordinary character); blanks, tabs and
// carriage returns at the end are dropped.
#pragma once

#include <cstddef>

// The most characters (bytes) of one line that wpa_supplicant 2.10 reads,
// measured against Debian's binary: of a line of 2000 it loses the last.
constexpr size_t kSupplicantLineMax = 1999;

// Longest value the checks take, in bytes: one that alone fills a
// line. No longer value can reach the supplicant whole on any line.
constexpr size_t kSyntaxValueMax = kSupplicantLineMax;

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
