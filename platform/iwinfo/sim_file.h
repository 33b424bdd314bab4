// The simulated radio's interface file: lines "key=value", read as
// described in iwinfo.h. Pure text handling; the backend does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace iwinfo_sim {

// The value of the last line "key=..." in text; false when no line has
// that key. A carriage return before the line end is not part of the value.
bool find_value(const std::string &text, const char *key, std::string &value);

// A whole decimal int with an optional sign and nothing else.
bool parse_int(const std::string &text, int &out);

struct mac_address {
    uint8_t bytes[6];
};

// Six pairs of hex digits separated by colons, either case.
bool parse_mac(const std::string &text, uint8_t (&mac)[6]);

// Addresses separated by blanks or commas; an empty text is an empty list.
bool parse_mac_list(const std::string &text, std::vector<mac_address> &out);

// The file for ifname inside dir, or false when ifname cannot name a file
// there (NULL, empty, ".", "..", or holding '/').
bool interface_path(const char *dir, const char *ifname, std::string &path);

} // namespace iwinfo_sim
