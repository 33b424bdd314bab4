// The bare work the agent cannot avoid, as a reference: a pipe, the worker
// started through the agent's own spawn code (agent/worker_spawn.cpp, linked
// in), its pipe read to the end from an epoll loop, the worker reaped; COUNT
// runs, IN_FLIGHT at a time. Run it on the agent's worker path (the bench
// does, in the agent's namespace) so that both pay for the same exec.
//
// Usage: bench_bare WORKER COUNT IN_FLIGHT
// Prints one line:
//   count=.. seconds=.. rate=.. median_ms=.. p99_ms=.. cpu_us=.. moves=.. peak_kb=..
// moves: times per run the scheduler moved this process to another CPU.
// cpu_us is this process's own CPU time per run (the workers' is their own).
#include "worker_spawn.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Nanoseconds this thread has run, from the scheduler (as the bench reads
// the agent's); the rusage figures are tick-based on some kernels.
double cpu_seconds() {
    FILE *f = fopen("/proc/thread-self/schedstat", "r");
    unsigned long long ns = 0;
    if (f && fscanf(f, "%llu", &ns) == 1) {
        fclose(f);
        return ns / 1e9;
    }
    if (f)
        fclose(f);
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct run {
    pid_t pid = -1;
    int fd = -1;
    double started = 0;
};

// As the agent does it: a pipe whose ends close on exec (the worker's copies
// of the write end do not), the read end non-blocking once the worker runs.
bool start(const char *worker, int seq, run *r) {
    char envelope[96];
    snprintf(envelope, sizeof envelope, "{ \"topic\": \"upload\\/bench\", \"payload\": \"%d\" }",
             seq);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        perror("pipe");
        return false;
    }
    char *const argv[] = {const_cast<char *>("tavapi"), const_cast<char *>("mqtt"), envelope,
                          nullptr};
    r->started = now();
    r->pid = spawn_worker_process(worker, argv, ends[0], ends[1]);
    close(ends[1]);
    if (r->pid < 0) {
        perror("vfork");
        close(ends[0]);
        return false;
    }
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    r->fd = ends[0];
    return true;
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

// Times the scheduler has moved this thread to another CPU.
long migrations() {
    FILE *f = fopen("/proc/thread-self/sched", "r");
    char text[256];
    long n = 0;
    while (f && fgets(text, sizeof text, f)) {
        if (strncmp(text, "se.nr_migrations", 16) == 0) {
            const char *colon = strchr(text, ':');
            n = colon ? atol(colon + 1) : 0;
        }
    }
    if (f)
        fclose(f);
    return n;
}

long peak_kb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s WORKER COUNT IN_FLIGHT\n", argv[0]);
        return 2;
    }
    const char *worker = argv[1];
    int count = atoi(argv[2]);
    int in_flight = std::max(1, atoi(argv[3]));
    int loop = epoll_create1(EPOLL_CLOEXEC);
    if (loop < 0)
        return 1;
    // Slot i holds a running worker or pid -1; the epoll data is the slot.
    std::vector<run> slots(static_cast<size_t>(in_flight));
    std::vector<int> free_slots;
    for (int i = in_flight; i-- > 0;)
        free_slots.push_back(i);
    std::vector<double> latency;
    std::vector<epoll_event> events(static_cast<size_t>(in_flight));
    int next = 0;
    int running = 0;
    double t0 = now();
    double cpu0 = cpu_seconds();
    long moves0 = migrations();
    while (next < count || running > 0) {
        while (next < count && !free_slots.empty()) {
            int slot = free_slots.back();
            run *r = &slots[static_cast<size_t>(slot)];
            if (!start(worker, next++, r))
                return 1;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<uint32_t>(slot);
            epoll_ctl(loop, EPOLL_CTL_ADD, r->fd, &ev);
            free_slots.pop_back();
            ++running;
        }
        int n = epoll_wait(loop, events.data(), in_flight, -1);
        for (int i = 0; i < n; ++i) {
            int slot = static_cast<int>(events[static_cast<size_t>(i)].data.u32);
            run *r = &slots[static_cast<size_t>(slot)];
            if (!drain(r->fd))
                continue;
            close(r->fd); // leaves the epoll set with it
            waitpid(r->pid, nullptr, 0);
            latency.push_back(now() - r->started);
            r->pid = -1;
            free_slots.push_back(slot);
            --running;
        }
    }
    double seconds = now() - t0;
    double cpu = cpu_seconds() - cpu0;
    double moves = double(migrations() - moves0) / count;
    printf("count=%d seconds=%.3f rate=%.1f median_ms=%.3f p99_ms=%.3f cpu_us=%.1f moves=%.2f "
           "peak_kb=%ld\n",
           count, seconds, count / seconds, percentile(latency, 0.5) * 1e3,
           percentile(latency, 0.99) * 1e3, cpu / count * 1e6, moves, peak_kb());
    return 0;
}
