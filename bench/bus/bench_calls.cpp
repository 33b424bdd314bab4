// Host bus benchmark: a caller and a serving process on a fresh ubusd.
// Small calls per second, reply frames per second when every call gets a
// burst of replies, large replies per second, the caller's heap in use
// before the first call and after the large replies (what its connection
// keeps), and ubusd's private memory with many idle clients.
//   bench_calls UBUSD_PATH SOCKET
#include <libubus.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int SMALL_CALLS = 20000;
constexpr int BURST_CALLS = 500;
constexpr int BURST_REPLIES = 64;
constexpr int LARGE_CALLS = 200;
constexpr int LARGE_BYTES = 256 * 1024;
constexpr int IDLE_CLIENTS = 100;

blob_buf g_reply;

double clock_s(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

pid_t g_daemon;

// Processor time of process pid so far (user and system), in seconds.
double cpu_s(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
    char text[1024];
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    const char *p = std::strrchr(text, ')'); // the name may hold spaces
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                          &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Wall time and the processor time of the caller and of ubusd in one
// phase (ubusd's in clock ticks, so only a long phase gives a figure): the latter depend far less
// on what else the machine runs.
struct phase {
    double wall = clock_s(CLOCK_MONOTONIC);
    double cpu = clock_s(CLOCK_PROCESS_CPUTIME_ID);
    double daemon = cpu_s(g_daemon);

    void report(const char *what, int n) const {
        double w = clock_s(CLOCK_MONOTONIC) - wall, c = clock_s(CLOCK_PROCESS_CPUTIME_ID) - cpu;
        double d = cpu_s(g_daemon) - daemon;
        std::printf("%-24s %9.0f per second; CPU each, us: caller %7.2f, ubusd %7.2f\n", what,
                    n / w, c / n * 1e6, d / n * 1e6);
    }
};

int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    blob_buf_init(&g_reply, 0);
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, msg, rem) blobmsg_add_blob(&g_reply, pos);
    return ubus_send_reply(ctx, req, g_reply.head);
}

int burst(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
    for (int i = 0; i < BURST_REPLIES; i++) {
        blob_buf_init(&g_reply, 0);
        blobmsg_add_u32(&g_reply, "index", uint32_t(i));
        blobmsg_add_string(&g_reply, "pad", "0123456789abcdef0123456789abcdef0123456789abcdef");
        ubus_send_reply(ctx, req, g_reply.head);
    }
    return 0;
}

int large(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
    static std::string text(LARGE_BYTES, 'x');
    blob_buf_init(&g_reply, 0);
    blobmsg_add_string(&g_reply, "text", text.c_str());
    return ubus_send_reply(ctx, req, g_reply.head);
}

const ubus_method methods[] = {
    UBUS_METHOD_NOARG("echo", echo),
    UBUS_METHOD_NOARG("burst", burst),
    UBUS_METHOD_NOARG("large", large),
};
ubus_object_type type = UBUS_OBJECT_TYPE("bench", methods);

[[noreturn]] void serve(const char *sock) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    uloop_init();
    ubus_context *ctx = ubus_connect(sock);
    ubus_object obj{};
    obj.name = "bench";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = ARRAY_SIZE(methods);
    if (!ctx || ubus_add_object(ctx, &obj) != 0)
        _exit(1);
    ubus_add_uloop(ctx);
    uloop_run();
    _exit(0);
}

int g_frames;

void count(ubus_request *, int, blob_attr *) {
    g_frames++;
}

size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd; // small blocks and mmap'ed ones
}

// Private_Clean + Private_Dirty of pid, in KiB.
long private_kib(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", int(pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return -1;
    long total = 0, kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if ((std::sscanf(line, "Private_Clean: %ld kB", &kib) == 1) ||
            (std::sscanf(line, "Private_Dirty: %ld kB", &kib) == 1))
            total += kib;
    }
    std::fclose(f);
    return total;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s UBUSD SOCKET\n", argv[0]);
        return 2;
    }
    const char *sock = argv[2];
    pid_t daemon = g_daemon = fork();
    if (daemon == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(argv[1], argv[1], "-s", sock, nullptr);
        _exit(127);
    }
    ubus_context *ctx = nullptr;
    for (int i = 0; i < 500 && !ctx; i++) {
        ctx = ubus_connect(sock);
        if (!ctx)
            usleep(10000);
    }
    if (!ctx)
        return 1;
    pid_t server = fork();
    if (server == 0)
        serve(sock);
    uint32_t id = 0;
    for (int i = 0; i < 500 && ubus_lookup_id(ctx, "bench", &id) != 0; i++)
        usleep(10000);
    size_t heap_before = heap_in_use();

    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "text", "hello");
    blobmsg_add_u32(&b, "n", 7);
    phase small;
    for (int i = 0; i < SMALL_CALLS; i++)
        if (ubus_invoke(ctx, id, "echo", b.head, count, nullptr, 5000) != 0)
            return 1;
    small.report("small calls", SMALL_CALLS);

    g_frames = 0;
    phase bursts;
    for (int i = 0; i < BURST_CALLS; i++)
        if (ubus_invoke(ctx, id, "burst", nullptr, count, nullptr, 5000) != 0)
            return 1;
    bursts.report("reply frames of bursts", g_frames);

    phase larges;
    for (int i = 0; i < LARGE_CALLS; i++)
        if (ubus_invoke(ctx, id, "large", nullptr, count, nullptr, 5000) != 0)
            return 1;
    larges.report("256 KiB replies", LARGE_CALLS);
    std::printf("caller heap in use, KiB: before the calls %zu, after the large replies %zu\n",
                heap_before / 1024, heap_in_use() / 1024);

    // Each idle client has sent one request and read its answer. ubusd
    // gives back the buffers of large frames once idle for a second.
    usleep(1500 * 1000);
    long daemon_before = private_kib(daemon);
    ubus_context *idle[IDLE_CLIENTS];
    for (ubus_context *&c : idle) {
        c = ubus_connect(sock);
        if (!c || ubus_lookup_id(c, "bench", &id) != 0)
            return 1;
    }
    usleep(1500 * 1000);
    std::printf("ubusd private memory, KiB: %ld, with %d more idle clients %ld\n", daemon_before,
                IDLE_CLIENTS, private_kib(daemon));
    for (ubus_context *c : idle)
        ubus_free(c);
    blob_buf_free(&b);
    ubus_free(ctx);
    kill(server, SIGTERM);
    kill(daemon, SIGTERM);
    waitpid(server, nullptr, 0);
    waitpid(daemon, nullptr, 0);
    return 0;
}
