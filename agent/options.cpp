#include "options.h"

#include "decimal.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int DEFAULT_LOG_LEVEL = 3;

// The leading "+" keeps GNU getopt from reordering the arguments, so that
// parsing ends at the first non-option argument as it does with musl.
constexpr const char OPTION_STRING[] = "+cdhvl:p:b:i:S";

} // namespace

void print_usage(const char *program) {
    print_usage(stderr, program);
}

void print_usage(FILE *to, const char *program) {
    // The long-standing text, with the line of -h added.
    fprintf(to,
            "Usage: %s [options]\n"
            "Options:\n"
            " -d:\t\t\tDaemonize program\n"
            " -l <level>:\tLog output level (default: %d)\n"
            " -b <name>:\tmqtt  borker name (default: localhost)\n"
            " -p <port>:\tmqtt  borker port (default: 1883)\n"
            " -i <id>:\t\tmqtt  client id\n"
            " -S:\t\t\tUse stderr instead of syslog for log messages\n"
            " -v:\t\t\tDump version\n"
            " -h:\t\t\tPrint this help\n"
            "\n",
            program ? program : "tavac", DEFAULT_LOG_LEVEL);
}

int parse_options(int argc, char *const argv[], run_settings *settings) {
    int option;
    while ((option = getopt(argc, argv, OPTION_STRING)) != -1) {
        switch (option) {
        case 'b':
            if (strcmp(optarg, "0") == 0) {
                fprintf(stderr, "Invalid mqtt borker name.\n");
                print_usage(argv[0]);
                return 1;
            }
            settings->host = optarg;
            break;
        case 'p':
            settings->port = parse_decimal(optarg);
            break;
        case 'i':
            settings->client_id = optarg;
            break;
        case 'l':
            settings->log_level = parse_decimal(optarg);
            break;
        case 'S':
            settings->use_stderr = true;
            break;
        case 'd':
            settings->daemon_mode = true;
            break;
        case 'v':
            printf("%s %s\n", argv[0], TAVAC_VERSION);
            return 0;
        case 'h':
            print_usage(stdout, argv[0]);
            return 0;
        default: // 'c', and '?' after getopt's own diagnostic
            print_usage(argv[0]);
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument: %s\n", argv[0], argv[optind]);
        print_usage(argv[0]);
        return 1;
    }
    return OPTIONS_RUN;
}
