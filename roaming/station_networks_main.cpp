// station_networks VIF: writes the wpa_supplicant network blocks of the
// station interface's enabled profiles to standard output. Reports nothing
// and exits 0 in every case; a bad or missing VIF writes nothing.
#include <cstdio>
#include <string>

#include "station_networks.h"

int main(int argc, char **argv) {
    std::string out;
    station_networks(argc > 1 ? argv[1] : nullptr, read_uci_option_status, out);
    if (!out.empty())
        fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    return 0;
}
