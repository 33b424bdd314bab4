// tavstaroam: the station roaming daemon. Wires the roaming logic to the
// event loop, the UCI reader, the wireless library, real commands and real
// waits. Takes no operands; runs until SIGTERM, then exits with 0. -h
// prints the usage on standard output and exits 0; any other option or an
// operand prints it on standard error and exits 1, before anything runs.
#include "exec_commands.h"
#include "iwinfo_link.h"
#include "log.h"
#include "marker_file.h"
#include "roam_cycle.h"
#include "roam_timer.h"
#include "sleep_clock.h"
#include "status_file.h"
#include "term_signal.h"
#include "uci_option.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Process-wide, as the state it holds lives for the whole run.
roam_daemon daemon_state;

void print_usage(FILE *to, const char *program) {
    fprintf(to,
            "Usage: %s [-h]\n"
            "Station roaming daemon: every 3 s reads the stations sta0 and sta1 of UCI\n"
            "wireless, drives the signal LEDs and asks wpa_cli to scan on a weak signal.\n"
            "Runs in the foreground until SIGTERM and logs to syslog.\n"
            "Options:\n"
            " -h:\t\t\tprint this help and exit\n"
            "\n",
            program);
}

// Gives -1 when the daemon is to run, else the status to end with.
int check_command_line(int argc, char **argv) {
    // "+": parsing ends at the first operand on every C library.
    const int opt = getopt(argc, argv, "+h");
    if (opt == 'h') {
        print_usage(stdout, argv[0]);
        return 0;
    }
    if (opt == -1 && optind == argc)
        return -1;
    if (opt == -1)
        fprintf(stderr, "%s: unexpected argument: %s\n", argv[0], argv[optind]);
    print_usage(stderr, argv[0]);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const int ends_with = check_command_line(argc, argv);
    if (ends_with >= 0)
        return ends_with;
    // "error" lines reach a pipe at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    log_open("tavstaroam", 1, 3);
    install_signals();
    if (uloop_init() < 0) {
        log_message(0, "uloop_init: %s\n", strerror(errno));
        return 1;
    }

    iwinfo_link link;
    exec_commands commands;
    sleep_clock clock;
    marker_file marker(kRoamMarker);
    status_files status(kStatusDir, clock);
    daemon_state.io = roam_io{&link, &commands, &clock, &marker, &status};
    daemon_state.read = read_uci_option;

    roam_start(daemon_state);
    term_signal_guard_loop_start();
    uloop_run();
    uloop_done();
    return 0;
}
