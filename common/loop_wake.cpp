#include "loop_wake.h"

#include "ubox.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wake_pipe[2] = {-1, -1};
uloop_fd watcher = {};

void drain(uloop_fd *fd, unsigned int) {
    char buf[64];
    while (read(fd->fd, buf, sizeof buf) > 0) {
    }
}

} // namespace

void loop_wake_open() {
    if (wake_pipe[0] >= 0)
        return;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        wake_pipe[0] = wake_pipe[1] = -1;
}

void loop_wake_watch() {
    if (wake_pipe[0] < 0)
        return;
    watcher.fd = wake_pipe[0];
    watcher.cb = drain;
    uloop_fd_add(&watcher, ULOOP_READ);
}

void loop_wake() {
    int saved = errno;
    // A full pipe holds a wake already.
    if (wake_pipe[1] >= 0)
        (void)!write(wake_pipe[1], "", 1);
    errno = saved;
}
