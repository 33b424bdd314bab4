// The MQTT exchange the agent cannot avoid, as a reference: the same library,
// client options and QoS as the agent, the same messages (each upload
// answered by the two lines the benchmark's worker prints, under its
// topic), but no worker: the replies are made in the message callback. Its
// CPU time per message is what speaking MQTT alone costs; added to the bare
// spawn loop's, it is the least an agent built on this library could spend.
//
// With WORKER, each message is answered as the agent answers it, in the
// same loop: the worker started through the agent's own spawn code
// (agent/worker_spawn.cpp, linked in) with the agent's envelope, its output
// read to the end, the worker reaped, and each line after the first
// published under the topic of the first. That is the least a
// single-threaded agent spends with one message in flight, where the two
// halves measured apart miss what one process pays for both: the worker
// runs on the CPU the process waited on, and the scheduler moves the
// process, whose MQTT work then runs with cold caches.
//
// With --duties as well, the loop also does the two things every agent
// built on uloop as specified must: a SIGCHLD handler that writes to a pipe
// the loop then drains (uloop's process watching), and the worker's exit
// line on standard output.
//
// Usage: bench_echo HOST PORT [WORKER [--duties]]
// Prints "subscribed" once the subscription is granted, then answers until
// it is stopped; the benchmark reads its CPU time from /proc.
#include "worker_spawn.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The agent's: publications sent ahead of their acknowledgements, and
// MQTT v5 with the Receive Maximum it asks of the broker.
constexpr int SEND_MAXIMUM = 64;
constexpr int RECEIVE_MAXIMUM = 1;

void on_connect(mosquitto *mosq, void *, int rc) {
    if (rc == 0)
        mosquitto_subscribe(mosq, nullptr, "upload/#", 1);
}

void on_subscribe(mosquitto *, void *, int, int, const int *) {
    printf("subscribed\n");
    fflush(stdout);
}

const char *worker = nullptr;
bool duties = false;
int wake_pipe[2] = {-1, -1};

void on_child(int) {
    int saved = errno;
    (void)!write(wake_pipe[1], "", 1);
    errno = saved;
}

// The end of the worker as uloop sees it, once its output has ended: the
// handler's byte (a child ends once, so one byte), then the reaping, which
// then finds it ended; and the agent's exit line.
void reap_as_the_loop_does(pid_t pid) {
    char byte;
    while (read(wake_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid)
        return;
    char line[64];
    int n =
        snprintf(line, sizeof line, "tavapi (%d): exit with %d\n", int(pid), WEXITSTATUS(status));
    (void)!write(STDOUT_FILENO, line, size_t(n));
}

void take_duties() {
    duties = true;
    // The loop sleeps on the read end; the handler never blocks on the other.
    if (pipe2(wake_pipe, O_CLOEXEC) < 0 || fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK) < 0)
        exit(1);
    struct sigaction sa = {};
    sa.sa_handler = on_child;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
}

// The worker's whole output for ENVELOPE, or -1.
int run_worker(char *envelope, char *out, size_t size) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -1;
    char *const argv[] = {const_cast<char *>("tavapi"), const_cast<char *>("mqtt"), envelope,
                          nullptr};
    pid_t pid = spawn_worker_process(worker, argv, ends[0], ends[1]);
    close(ends[1]);
    size_t used = 0;
    for (;;) {
        ssize_t n = read(ends[0], out + used, size - used);
        if (n > 0 && (used += size_t(n)) < size)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    close(ends[0]);
    if (pid > 0 && duties)
        reap_as_the_loop_does(pid);
    else if (pid > 0)
        waitpid(pid, nullptr, 0);
    return pid > 0 ? int(used) : -1;
}

void on_message(mosquitto *mosq, void *, const mosquitto_message *m) {
    // The envelope the agent gives the worker, which prints it twice.
    char envelope[512];
    int n = snprintf(envelope, sizeof envelope, "{ \"topic\": \"%s\", \"payload\": \"%.*s\" }",
                     m->topic, m->payloadlen, static_cast<const char *>(m->payload));
    if (n < 0 || n >= static_cast<int>(sizeof envelope))
        return;
    if (!worker) {
        for (int i = 0; i < 2; ++i)
            mosquitto_publish(mosq, nullptr, "reply/bench", n, envelope, 1, false);
        return;
    }
    char out[2048];
    int length = run_worker(envelope, out, sizeof out - 1);
    if (length <= 0)
        return;
    out[length] = 0;
    char *topic = out;
    char *line = strchr(out, '\n');
    if (!line)
        return;
    *line++ = 0;
    while (char *end = strchr(line, '\n')) {
        mosquitto_publish(mosq, nullptr, topic, int(end - line), line, 1, false);
        line = end + 1;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5 || (argc == 5 && strcmp(argv[4], "--duties") != 0)) {
        fprintf(stderr, "usage: %s HOST PORT [WORKER [--duties]]\n", argv[0]);
        return 2;
    }
    worker = argc >= 4 ? argv[3] : nullptr;
    if (argc == 5)
        take_duties();
    mosquitto_lib_init();
    mosquitto *mosq = mosquitto_new("bench_echo", true, nullptr);
    if (!mosq)
        return 1;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_RECEIVE_MAXIMUM, RECEIVE_MAXIMUM);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, SEND_MAXIMUM);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_subscribe_callback_set(mosq, on_subscribe);
    mosquitto_message_callback_set(mosq, on_message);
    if (mosquitto_connect(mosq, argv[1], atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    int rc = mosquitto_loop_forever(mosq, -1, 1);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}
