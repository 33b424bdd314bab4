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
// dest_size bytes. Gives 0 when a single, non-list value was found; a value
// longer than dest is cut to dest_size - 1 characters, as the daemon's
// fixed buffers take it. Gives -1 otherwise (an option that is a list or has
// no text reads as missing, as does any option for a dest_size of 0); dest
// is then left as it was.
int read_uci_option(const char *package, const char *section, const char *option, char *dest,
                    size_t dest_size);

// As read_uci_option, but a value too long for dest is not cut: it gives
// uci_option_too_long and leaves dest untouched, for callers to whom a cut
// value would mean something else (a different network or key).
uci_option_status read_uci_option_status(const char *package, const char *section,
                                         const char *option, char *dest, size_t dest_size);

// The two readers' shapes, so that the code above them can be driven by a
// fake in the tests.
using option_reader = int (*)(const char *package, const char *section, const char *option,
                              char *dest, size_t dest_size);
using option_status_reader = uci_option_status (*)(const char *package, const char *section,
                                                   const char *option, char *dest,
                                                   size_t dest_size);
