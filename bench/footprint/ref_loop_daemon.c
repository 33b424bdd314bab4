/* Reference for the other daemons' memory: an event loop with one timer and
 * one UDP socket, nothing else. */
#include <libubox/uloop.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

static struct uloop_timeout tick;
static struct uloop_fd sock;

static void on_tick(struct uloop_timeout *t) {
    uloop_timeout_set(t, 3000);
}

static void on_datagram(struct uloop_fd *fd, unsigned int events) {
    char buf[1024];
    (void)events;
    while (recv(fd->fd, buf, sizeof(buf), 0) > 0)
        ;
}

int main(void) {
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = 0};
    uloop_init();
    sock.fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock.fd < 0 || bind(sock.fd, (struct sockaddr *)&a, sizeof(a)) < 0)
        return 1;
    sock.cb = on_datagram;
    uloop_fd_add(&sock, ULOOP_READ);
    tick.cb = on_tick;
    uloop_timeout_set(&tick, 3000);
    puts("running");
    fflush(stdout);
    uloop_run();
    uloop_done();
    close(sock.fd);
    return 0;
}
