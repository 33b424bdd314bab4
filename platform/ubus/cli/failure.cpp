// Error reporting and the usage text.
#include "cli.h"

#include <cstdio>
#include <unistd.h>

int cli_call_failed(const cli_options &opt, int status, int argc, char **argv) {
    if (status == 0)
        return 0;
    if (opt.simple || isatty(STDERR_FILENO))
        return status;
    std::fprintf(stderr, "Command failed: ubus call ");
    for (int i = 0; i < argc; i++)
        std::fprintf(stderr, "%s ", argv[i]);
    std::fprintf(stderr, "(%s)\n", ubus_strerror(status));
    return -status;
}

void cli_usage(const char *argv0) {
    std::fprintf(stderr,
                 "Usage: %s [<options>] <command> [arguments...]\n"
                 "Options:\n"
                 " -s <socket>:\t\tbus socket to connect to\n"
                 " -t <timeout>:\t\tseconds a call may take (default 30)\n"
                 " -S:\t\t\tsimple output for scripts: compact, no error texts\n"
                 " -v:\t\t\tlist the methods and arguments of each object\n"
                 "\n"
                 "Commands:\n"
                 " - list [<path>]\t\t\tlist objects (a trailing * matches a prefix)\n"
                 " - call <path> <method> [<message>]\tcall a method with a JSON object\n"
                 "\n",
                 argv0);
}
