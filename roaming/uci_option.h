// Reading one UCI option as text, the way both station programs need it:
// a fresh context and a fresh load of the package for every read, so that a
// change of the configuration shows at the next read.
#pragma once

#include <cstddef>

enum uci_option_status {
    uci_option_found = 0,
    uci_option_missing = -1,  // also: no context, package unreadable, a list
    uci_option_too_long = -2, // the text and its terminator exceed dest_size
};

// Reads option `option` of the section named `section` (matched by name,
// not type, in stored order) of package `package` into dest, which holds
// dest_size bytes. Gives 0 when a single, non-list value was found and
// copied with its terminator; -1 otherwise. An option that is a list or has
// no text reads as missing, and so does a value that does not fit dest
// whole: a cut value is never handed on. On -1 dest is left as it was.
int read_uci_option(const char *package, const char *section, const char *option, char *dest,
                    size_t dest_size);

// As read_uci_option, but tells a value too long for dest
// (uci_option_too_long, dest untouched) from a missing one.
uci_option_status read_uci_option_status(const char *package, const char *section,
                                         const char *option, char *dest, size_t dest_size);
