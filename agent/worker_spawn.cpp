#include "worker_spawn.h"

#include "child_descriptors.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The new process is made with vfork: it only rearranges descriptors and
// executes, so the agent's address space need not be copied for it, which
// is most of the cost of a worker on the agent's side. While it shares that
// memory, the new process calls only system calls, changes nothing but its
// own stack frames, and no handler of the agent may run in it: every signal
// stays blocked until its handlers are back to the defaults.

namespace {

void reset_signal_handlers() {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        if (!(old.sa_flags & SA_SIGINFO) &&
            (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN))
            continue;
        sigaction(sig, &dfl, nullptr);
    }
}

[[noreturn]] void become_worker(const char *path, char *const argv[], int read_end, int write_end,
                                const sigset_t *mask, const char *failure, size_t failure_length,
                                volatile bool *exec_failed) {
    reset_signal_handlers();
    sigprocmask(SIG_SETMASK, mask, nullptr);
    close(read_end);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fd != write_end)
            dup2(write_end, fd);
    }
    // A write end that is itself one of them (the agent ran without it)
    // must survive the exec; its copies do already.
    if (write_end <= STDERR_FILENO)
        fcntl(write_end, F_SETFD, 0);
    // The write end, if above 2, goes with every other descriptor.
    close_descriptors_above_stderr();
    execv(path, argv);
    // Seen by the agent once this process has ended: it waits for that.
    *exec_failed = true;
    ssize_t ignored = write(STDERR_FILENO, failure, failure_length);
    (void)ignored;
    _exit(127);
}

} // namespace

pid_t spawn_worker_process(const char *path, char *const argv[], int read_end, int write_end,
                           bool *exec_failed) {
    // Made here: the new process must not format or allocate.
    char failure[4096 + 16];
    int length = snprintf(failure, sizeof failure, "failed execl %s", path);
    size_t failure_length = length < 0 ? 0 : std::min(sizeof failure - 1, size_t(length));

    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    volatile bool failed = false;
    pid_t pid = vfork();
    if (pid == 0)
        become_worker(path, argv, read_end, write_end, &old, failure, failure_length, &failed);
    int saved = errno;
    if (exec_failed)
        *exec_failed = pid > 0 && failed;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return pid;
}
