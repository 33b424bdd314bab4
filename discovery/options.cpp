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
    while ((c = getopt(argc, argv, "cfi:p:P:")) != -1) {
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
        default:
            return -1;
        }
    }
    return 0;
}

void print_usage(const char *program) {
    fprintf(stderr, "Usage: %s [options]\nOptions:\n -i:\t\t\tinterface\n\n", program);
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
