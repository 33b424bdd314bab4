#include "options.h"

#include "decimal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int32_t g_tavdis_mode = tavdis_mode_controller;
char *g_ifname = nullptr;
int32_t g_port = 0;
char *g_proto = nullptr;

int parse_options(int argc, char **argv, tavdis_options *out) {
    int c;
    while ((c = getopt(argc, argv, "+cfhi:p:P:")) != -1) {
        switch (c) {
        case 'c':
            out->mode = tavdis_mode_client;
            break;
        case 'f':
            out->foreground = true;
            break;
        case 'i':
            out->ifname = optarg;
            break;
        case 'p':
            out->port = parse_decimal(optarg);
            break;
        case 'P':
            out->proto = optarg;
            break;
        case 'h':
            return tavdis_options_help;
        default:
            return -1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument: %s\n", argv[0], argv[optind]);
        return -1;
    }
    return 0;
}

void print_usage(FILE *to, const char *program) {
    // The first lines are the daemon's long-standing text; the lines after
    // " -i" name the rest.
    fprintf(to,
            "Usage: %s [options]\nOptions:\n -i:\t\t\tinterface\n"
            " -c:\t\t\tclient mode: look for the controller (default: controller mode)\n"
            " -p <port>:\t\tthe controller's service port, announced in controller mode\n"
            " -P <proto>:\t\tthe controller's service protocol, announced in controller mode\n"
            " -f:\t\t\tstay in the foreground (for a supervisor such as procd)\n"
            " -h:\t\t\tprint this help and exit\n"
            "\n",
            program);
}

int apply_options(const tavdis_options &options) {
    char *ifname = strdup(options.ifname);
    char *proto = options.proto ? strdup(options.proto) : nullptr;
    if (!ifname || (options.proto && !proto)) {
        free(ifname);
        free(proto);
        return -1;
    }
    release_options();
    g_tavdis_mode = options.mode;
    g_ifname = ifname;
    g_port = options.port;
    g_proto = proto;
    return 0;
}

void release_options() {
    free(g_ifname);
    free(g_proto);
    g_ifname = nullptr;
    g_proto = nullptr;
}
