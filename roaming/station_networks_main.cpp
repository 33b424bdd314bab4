// station_networks VIF: writes the wpa_supplicant network blocks of the
// station interface's enabled profiles to standard output, and one line on
// standard error for each enabled profile it leaves out. Exits 0 whatever
// the configuration holds; a bad or missing VIF writes nothing. -h prints
// the usage on standard output (status 0); an unknown option or a second
// operand prints the usage on standard error (status 1).
#include <cstdio>
#include <unistd.h>

#include "station_networks.h"

namespace {

void print_usage(FILE *to, const char *program) {
    fprintf(to,
            "Usage: %s [-h] VIF\n"
            "Writes the wpa_supplicant network blocks of the enabled profiles of the\n"
            "station interface VIF (sta0 to sta3) from UCI tavsta to standard output.\n"
            "Options:\n"
            " -h:\t\t\tprint this help and exit\n"
            "\n",
            program);
}

} // namespace

int main(int argc, char **argv) {
    int opt;
    // "+": parsing ends at the first operand on every C library, so that
    // "station_networks sta0 -h" is refused alike on glibc and musl.
    while ((opt = getopt(argc, argv, "+h")) != -1) {
        if (opt == 'h') {
            print_usage(stdout, argv[0]);
            return 0;
        }
        print_usage(stderr, argv[0]);
        return 1;
    }
    if (argc - optind > 1) {
        fprintf(stderr, "%s: unexpected argument: %s\n", argv[0], argv[optind + 1]);
        print_usage(stderr, argv[0]);
        return 1;
    }
    station_networks(optind < argc ? argv[optind] : nullptr, read_uci_option_status, stdout,
                     stderr);
    fflush(stdout);
    return 0;
}
