// tavinfo: writes (-s text) or reads one member of (-g key) the device
// information record in the EEPROM. With both only the write is done, with
// neither nothing. -h prints the usage on standard output; an unknown
// option, one without its value, or an operand prints getopt's diagnostic
// (or a line naming the operand) and the usage on standard error, and the
// run ends with status 1 before the device is touched.
#include "commands.h"

#include <cstdio>
#include <unistd.h>

namespace {

void print_usage(FILE *to, const char *program) {
    fprintf(to,
            "Usage: %s [options]\n"
            "Options:\n"
            " -s <text>:\t\twrite a new record holding text (a JSON object)\n"
            " -g <key>:\t\tprint the text value of the member key of the stored record\n"
            " -h:\t\t\tprint this help and exit\n"
            "With both -s and -g only the write is done.\n"
            "\n",
            program);
}

} // namespace

int main(int argc, char **argv) {
    const char *text = nullptr;
    const char *key = nullptr;
    int opt;
    // "+": parsing ends at the first operand on every C library (GNU getopt
    // would otherwise take options after it).
    while ((opt = getopt(argc, argv, "+g:s:h")) != -1) {
        switch (opt) {
        case 'g':
            key = optarg;
            break;
        case 's':
            text = optarg;
            break;
        case 'h':
            print_usage(stdout, argv[0]);
            return 0;
        default:
            print_usage(stderr, argv[0]);
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument: %s\n", argv[0], argv[optind]);
        print_usage(stderr, argv[0]);
        return 1;
    }
    if (text) {
        return write_record(text);
    }
    if (key) {
        return read_member(key);
    }
    return 0;
}
