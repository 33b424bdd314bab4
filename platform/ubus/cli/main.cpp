// ubus: the host bus client. Options -s SOCKET (default $UBUS_SOCKET, else
// the bus's default path), -t SECONDS, -S, -v; commands list and call.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct command {
    const char *name;
    int (*run)(ubus_context *ctx, const cli_options &opt, int argc, char **argv);
};

const command commands[] = {
    {"list", cli_list},
    {"call", cli_call},
};

} // namespace

int main(int argc, char **argv) {
    cli_options opt;
    opt.argv0 = argv[0];
    const char *socket = nullptr;
    // Options only before the command, as OpenWrt's ubus on musl, whose
    // getopt stops at the first operand: "ubus list -v" lists the objects
    // named "-v". glibc's getopt would move the option forward: it is not
    // asked past the first operand.
    for (;;) {
        if (optind >= argc || argv[optind][0] != '-' || argv[optind][1] == '\0')
            break;
        int c = getopt(argc, argv, "s:t:Sv");
        if (c == -1)
            break;
        switch (c) {
        case 's':
            socket = optarg;
            break;
        case 't':
            opt.timeout_s = std::atoi(optarg);
            break;
        case 'S':
            opt.simple = true;
            break;
        case 'v':
            opt.verbose = true;
            break;
        default:
            cli_usage(argv[0]);
            return 1;
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 1) {
        cli_usage(opt.argv0);
        return 1;
    }

    ubus_context *ctx = ubus_connect(socket);
    if (!ctx) {
        if (!opt.simple)
            std::fprintf(stderr, "Failed to connect to ubus\n");
        return -1 & 0xff;
    }
    int ret = -2;
    for (const command &cmd : commands) {
        if (std::strcmp(argv[0], cmd.name) == 0)
            ret = cmd.run(ctx, opt, argc - 1, argv + 1);
    }
    if (ret > 0 && !opt.simple)
        std::fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
    else if (ret == -2)
        cli_usage(opt.argv0);
    ubus_free(ctx);
    return ret & 0xff;
}
