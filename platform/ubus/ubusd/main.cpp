// ubusd: the host bus daemon. Options: -s SOCKET (default $UBUS_SOCKET, else
// the bus's default path), -A DIR (access lists; accepted and not used:
// every client may do everything).
#include "server.h"
#include "ubus_host.h"

#include <libubus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int usage(const char *argv0) {
    std::fprintf(stderr,
                 "Usage: %s [<options>]\n"
                 "Options:\n"
                 "  -s <socket>   listen on this socket\n"
                 "  -A <dir>      access list directory (not used)\n",
                 argv0);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const char *path = nullptr;
    int opt;
    // "+": no GNU permutation, as with musl on the device.
    while ((opt = getopt(argc, argv, "+s:A:")) != -1) {
        switch (opt) {
        case 's':
            path = optarg;
            break;
        case 'A':
            break;
        default:
            return usage(argv[0]);
        }
    }
    if (optind < argc)
        return usage(argv[0]);
    if (!path) {
        const char *env = std::getenv("UBUS_SOCKET");
        path = env && *env ? env : UBUS_UNIX_SOCKET;
        if (std::strcmp(path, UBUS_UNIX_SOCKET) == 0) {
            std::string dir(UBUS_UNIX_SOCKET);
            mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
        }
    }

    server srv;
    if (!srv.listen_at(path))
        return 1;
    return srv.run();
}
