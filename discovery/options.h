// tavdis's command line and the settings it gives the daemon.
#pragma once

#include <cstdint>
#include <cstdio>

// The daemon's settings, process-wide for the whole run.
extern int32_t g_tavdis_mode; // 0 controller mode, 1 client mode (-c)
extern char *g_ifname;        // owned copy of -i, or of "br-lan"
extern int32_t g_port;        // -p; 0 when not given
extern char *g_proto;         // owned copy of -P; null when not given

constexpr int32_t tavdis_mode_controller = 0;
constexpr int32_t tavdis_mode_client = 1;

struct tavdis_options {
    int32_t mode = tavdis_mode_controller;
    const char *ifname = "br-lan"; // points into argv (or at the default)
    int32_t port = 0;
    const char *proto = nullptr; // points into argv
    bool foreground = false;     // -f: stay attached for a supervisor
};

// parse_options gives this for -h: the caller prints the usage on standard
// output and ends with status 0.
constexpr int tavdis_options_help = 1;

// Parses argv with getopt and the option string "+cfhi:p:P:"; a later option
// of a letter replaces the earlier value. -p is read like atoi (leading
// decimal digits, 0 without any), with values beyond 32 bits held at the
// nearest limit. -f keeps the daemon in the foreground (no fork, no new
// session), so that a supervisor such as procd watches the daemon itself,
// stops it with a signal and sees its exit status. Parsing ends at the
// first word that is no option ("+": GNU getopt would otherwise move the
// options after it forward, which musl's does not), and the daemon takes no
// operands. Gives 0, tavdis_options_help at -h (what follows it is not
// looked at), or -1 for an option not in the table, one without its value,
// or an operand (after a line naming it on standard error).
int parse_options(int argc, char **argv, tavdis_options *out);

// The usage text, with program as the name, on to: standard output for -h,
// standard error after a refusal.
void print_usage(FILE *to, const char *program);

// Copies the settings into the globals above. Gives 0, or -1 when memory
// ran out (nothing is held then).
int apply_options(const tavdis_options &options);

// Frees the copies held by the globals.
void release_options();
