#include "exec_commands.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Starts argv with stdout_fd (or the daemon's own standard output, for -1)
// as its standard output. The child gets SIGPIPE back at its default and
// an empty signal mask. Gives the pid, or -1.
pid_t spawn(const char *const *argv, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The argument strings are not changed by the call; the cast only
    // meets its C prototype.
    int err =
        posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        fprintf(stderr, "tavstaroam: cannot run %s: %s\n", argv[0], strerror(err));
        return -1;
    }
    return pid;
}

// Waits for the child and drops its status. The event loop reaps children
// only between callbacks, so the status is still ours here.
void wait_child(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Owns a descriptor.
class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

} // namespace

void exec_commands::run(const char *const *argv) {
    pid_t pid = spawn(argv, -1);
    if (pid > 0)
        wait_child(pid);
}

void exec_commands::run_reading(const char *const *argv, output_sink &sink) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        fprintf(stderr, "tavstaroam: cannot run %s: %s\n", argv[0], strerror(errno));
        return;
    }
    fd_guard read_end(fds[0]);
    fd_guard write_end(fds[1]);
    pid_t pid = spawn(argv, write_end.get());
    write_end.reset(); // the end of the output is seen once the child's copy goes
    if (pid < 0)
        return;
    char buf[256];
    for (;;) {
        ssize_t n = read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sink.take(buf, size_t(n));
    }
    read_end.reset();
    wait_child(pid);
}
