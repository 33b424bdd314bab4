// The agent's command line: its run settings and the usage text.
#pragma once

#include <cstdio>

// The version text, printed by -v, part of the log identity and of the bus
// method "info": TAVAC_VERSION, which the build defines from the tree's
// VERSION file.
#ifndef TAVAC_VERSION
#error "TAVAC_VERSION is defined by the build (the tree's VERSION file)"
#endif

// Run settings, filled from the command line once at start. The texts point
// into the argument list (or are literals); nothing is owned.
struct run_settings {
    const char *host = "localhost";  // -b
    int port = 1883;                 // -p as converted; the session keeps 1883 unless > 0
    const char *client_id = nullptr; // -i; required, checked by the caller
    int log_level = 3;               // -l as converted; the log module clamps it
    bool use_stderr = false;         // -S
    bool daemon_mode = false;        // -d
};

// parse_options gives this when the program is to go on.
constexpr int OPTIONS_RUN = -1;

// Parses argv with getopt into settings. Gives OPTIONS_RUN, or the status the
// program must end with at once: 0 after -v (the version is printed) or -h
// (the usage text is printed on standard output), 1 after a refusal (the
// reasons and the usage text are written to standard error). Parsing ends
// at the first word that is no option, on every C library, and such a word
// (an operand: the agent takes none) is refused. Does not check that a
// client id was given. getopt keeps its own state: call once per process,
// or reset optind to 0 first.
int parse_options(int argc, char *const argv[], run_settings *settings);

// Writes the usage text, naming program, to standard error.
void print_usage(const char *program);

// The same, to the stream to (standard output for -h).
void print_usage(FILE *to, const char *program);
