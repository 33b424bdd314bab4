// The UCI file parser: a pure function from a text buffer to a package
// model, with the merging rules applied. It touches no file, no context and
// no global, so a fuzzer can drive it directly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace uci_host {

struct parsed_option {
    std::string name;
    bool is_list = false;
    // A single value is values[0]; a list has one entry per item.
    std::vector<std::string> values;
};

struct parsed_section {
    std::string type;
    std::string name; // generated for an anonymous section
    bool anonymous = false;
    std::vector<parsed_option> options; // in order of first appearance
};

struct parsed_package {
    std::vector<parsed_section> sections; // in order of first appearance
};

struct parse_error {
    int line = 0; // 1-based
    int byte = 0; // 1-based, within the line
    const char *reason = nullptr;
};

// Parses len bytes of text (no terminator needed). Gives true and fills
// out, or false with err set and out left empty. Syntax errors are always
// fatal (strict mode).
bool parse_uci_text(const char *text, size_t len, parsed_package &out, parse_error &err);

// The name an anonymous section gets: "cfg", the 1-based position of the
// section in its package in two hex digits, and four hex digits that depend
// only on the section type, as OpenWrt's libuci names them.
std::string anonymous_section_name(unsigned position, const std::string &type);

} // namespace uci_host
