// The bare work the agent cannot avoid, as a reference: fork, exec the
// worker with an envelope, read its pipe to the end, reap it; COUNT runs,
// PARALLEL at a time.
//
// Usage: bench_bare WORKER COUNT PARALLEL
// Prints one line: count=.. seconds=.. rate=.. median_ms=.. p99_ms=..
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct run {
    pid_t pid = -1;
    int fd = -1;
    double started = 0;
};

run start(const char *worker, int seq) {
    char envelope[96];
    snprintf(envelope, sizeof envelope, "{ \"topic\": \"upload\\/bench\", \"payload\": \"%d\" }",
             seq);
    int ends[2];
    if (pipe(ends) < 0)
        exit(1);
    run r;
    r.started = now();
    r.pid = fork();
    if (r.pid == 0) {
        close(ends[0]);
        dup2(ends[1], 1);
        dup2(ends[1], 2);
        close(ends[1]);
        char *const argv[] = {const_cast<char *>("tavapi"), const_cast<char *>("mqtt"), envelope,
                              nullptr};
        execv(worker, argv);
        _exit(127);
    }
    close(ends[1]);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    r.fd = ends[0];
    return r;
}

// Reads what is there; true at the end of the pipe.
bool drain(int fd) {
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 || errno != EAGAIN;
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s WORKER COUNT PARALLEL\n", argv[0]);
        return 2;
    }
    const char *worker = argv[1];
    int count = atoi(argv[2]);
    size_t parallel = static_cast<size_t>(atoi(argv[3]));
    std::vector<run> running;
    std::vector<double> latency;
    int next = 0;
    double t0 = now();
    while (next < count || !running.empty()) {
        while (next < count && running.size() < parallel)
            running.push_back(start(worker, next++));
        std::vector<pollfd> fds;
        for (const auto &r : running)
            fds.push_back({r.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), -1);
        for (size_t i = running.size(); i-- > 0;) {
            if (!fds[i].revents)
                continue;
            if (!drain(running[i].fd))
                continue;
            close(running[i].fd);
            waitpid(running[i].pid, nullptr, 0);
            latency.push_back(now() - running[i].started);
            running.erase(running.begin() + static_cast<long>(i));
        }
    }
    double seconds = now() - t0;
    printf("count=%d seconds=%.3f rate=%.1f median_ms=%.3f p99_ms=%.3f\n", count, seconds,
           count / seconds, percentile(latency, 0.5) * 1e3, percentile(latency, 0.99) * 1e3);
    return 0;
}
