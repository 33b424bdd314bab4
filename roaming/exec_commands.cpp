#include "exec_commands.h"

#include "log.h"
#include "ubox.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Without a SIGCHLD handler (the loop installs one) the end of a child does
// not interrupt the wait, so the wait looks again at least this often.
constexpr long kRecheckMs = 100;

bool cancelled() {
    return *static_cast<volatile bool *>(&uloop_cancelled);
}

timespec now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec add_ms(timespec t, long ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Time from now to deadline, at most kRecheckMs; false when it has passed.
bool wait_left(const timespec &deadline, timespec &left) {
    timespec t = now();
    if (!before(t, deadline))
        return false;
    left.tv_sec = deadline.tv_sec - t.tv_sec;
    left.tv_nsec = deadline.tv_nsec - t.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    if (left.tv_sec > 0 || left.tv_nsec > kRecheckMs * 1000000L)
        left = {0, kRecheckMs * 1000000L};
    return true;
}

// Starts argv with stdout_fd (or the daemon's own standard output, for -1)
// as its standard output, in a process group of its own so that a kill
// reaches whatever a script started. The child gets SIGPIPE back at its
// default and an empty signal mask. Gives the pid, or -1.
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
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // The argument strings are not changed by the call; the cast only
    // meets its C prototype.
    int err =
        posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        log_message(3, "cannot run %s: %s\n", argv[0], strerror(err));
        return -1;
    }
    return pid;
}

void reap(pid_t pid) {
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

// Blocks the signals that end a wait for as long as the object lives;
// during() is the mask to wait with, which lets them in.
class wake_signals {
  public:
    wake_signals() {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGCHLD);
        sigaddset(&wake, SIGTERM);
        sigaddset(&wake, SIGINT);
        sigprocmask(SIG_BLOCK, &wake, &old_);
        during_ = old_;
        sigdelset(&during_, SIGCHLD);
        sigdelset(&during_, SIGTERM);
        sigdelset(&during_, SIGINT);
    }
    ~wake_signals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    wake_signals(const wake_signals &) = delete;
    wake_signals &operator=(const wake_signals &) = delete;
    const sigset_t *during() const { return &during_; }

  private:
    sigset_t old_;
    sigset_t during_;
};

// What is left in the pipe once the grace is over: at most what a pipe
// holds (Linux gives 64 KiB), so that a child that keeps writing cannot keep
// the daemon reading.
constexpr size_t kLeftoverMax = 65536;

// Reads what out_fd holds now, without waiting for more.
void read_what_is_there(int out_fd, output_sink &sink) {
    char buf[256];
    for (size_t taken = 0; taken < kLeftoverMax;) {
        pollfd p = {out_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
            return;
        ssize_t got = read(out_fd, buf, sizeof buf);
        if (got <= 0)
            return;
        sink.take(buf, size_t(got));
        taken += size_t(got);
    }
}

} // namespace

const timespec &exec_commands::stop_deadline() {
    if (!stopping_) {
        stopping_ = true;
        stop_at_ = add_ms(now(), kStopBudgetMs);
    }
    return stop_at_;
}

bool exec_commands::may_start(const char *name) {
    if (!cancelled() || before(now(), stop_deadline()))
        return true;
    log_message(3, "%s not run: stopping\n", name);
    return false;
}

// The signals stay blocked between each look at the child and the flag and
// the wait, which lets them in atomically: a child that ends or a SIGTERM
// that arrives in between cuts the wait short instead of being slept through.
void exec_commands::wait_for(pid_t pid, const char *name, int out_fd, output_sink *sink) {
    wake_signals signals;
    const timespec limit = add_ms(now(), limit_ms_);
    bool exited = false;
    timespec grace_end = {};
    char buf[256];
    // The output is read up to its end, or up to the grace after the exit
    // when the program left a child of its own holding the pipe.
    for (;;) {
        if (!exited) {
            int status;
            pid_t r = waitpid(pid, &status, WNOHANG);
            exited = r == pid || (r < 0 && errno != EINTR);
            if (exited)
                grace_end = add_ms(now(), kLeftoverGraceMs);
        }
        if (exited && out_fd < 0)
            return;
        bool stopping = cancelled();
        timespec deadline = exited && before(grace_end, limit) ? grace_end : limit;
        if (stopping && before(stop_deadline(), deadline))
            deadline = stop_deadline();
        timespec left;
        if (!wait_left(deadline, left)) {
            if (exited) {
                read_what_is_there(out_fd, *sink);
                return;
            }
            kill(-pid, SIGKILL);
            reap(pid);
            if (stopping)
                log_message(3, "%s killed: stopping\n", name);
            else
                log_message(3, "%s killed after %d ms\n", name, limit_ms_);
            return;
        }
        pollfd p = {out_fd, POLLIN, 0};
        int n = ppoll(&p, out_fd >= 0 ? 1 : 0, &left, signals.during());
        if (n <= 0 || p.revents == 0)
            continue;
        ssize_t got = read(out_fd, buf, sizeof buf);
        if (got > 0)
            sink->take(buf, size_t(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            out_fd = -1;
    }
}

void exec_commands::run(const char *const *argv) {
    if (!may_start(argv[0]))
        return;
    pid_t pid = spawn(argv, -1);
    if (pid > 0)
        wait_for(pid, argv[0], -1, nullptr);
}

void exec_commands::run_reading(const char *const *argv, output_sink &sink) {
    if (!may_start(argv[0]))
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        log_message(3, "cannot run %s: %s\n", argv[0], strerror(errno));
        return;
    }
    fd_guard read_end(fds[0]);
    fd_guard write_end(fds[1]);
    pid_t pid = spawn(argv, write_end.get());
    write_end.reset(); // the end of the output is seen once the child's copy goes
    if (pid < 0)
        return;
    wait_for(pid, argv[0], read_end.get(), &sink);
}
