// station_networks VIF: writes the wpa_supplicant network blocks of the
// station interface's enabled profiles to standard output, and one line on
// standard error for each enabled profile it leaves out. Exits 0 in every
// case; a bad or missing VIF writes nothing.
#include <cstdio>

#include "station_networks.h"

int main(int argc, char **argv) {
    station_networks(argc > 1 ? argv[1] : nullptr, read_uci_option_status, stdout, stderr);
    fflush(stdout);
    return 0;
}
