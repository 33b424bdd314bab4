// tavdis: finds the controller on the LAN (client mode, -c) or answers for
// it (controller mode) with datagrams on UDP port 32200.
#include "bus.h"
#include "bus_object.h"
#include "daemon.h"
#include "options.h"
#include "receive.h"
#include "socket.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    tavdis_options options;
    switch (parse_options(argc, argv, &options)) {
    case 0:
        break;
    case tavdis_options_help:
        print_usage(stdout, argv[0]);
        return 0;
    default:
        print_usage(stderr, argv[0]);
        return 1;
    }
    if (apply_options(options) != 0)
        return 255;
    // The socket comes before detaching, so that whoever started the daemon
    // sees a missing interface or a taken port in the exit status.
    const int fd = open_discovery_socket(g_ifname);
    if (fd < 0) {
        release_options();
        return 255;
    }
    become_daemon(!options.foreground);
    install_signal_handlers();

    uloop_init();
    hold_sigterm_until_loop();
    server_fd.fd = fd;
    server_fd.cb = on_datagram;
    uloop_fd_add(&server_fd, ULOOP_READ);
    bus_init();
    uloop_run();

    bus_release();
    uloop_fd_delete(&server_fd);
    close(fd);
    uloop_done();
    release_options();
    return 0;
}
