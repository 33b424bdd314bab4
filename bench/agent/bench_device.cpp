// The device side of the agent benchmark: publishes N messages under
// "upload/bench" with QoS 1, keeping a fixed number in flight (all of them
// at once when IN_FLIGHT is COUNT: a burst), and counts the two replies of
// each on "reply/bench". A message counts as answered when both replies have
// arrived; its latency runs from its publication to then. The first reply
// is the time from the first publication to the first reply of any message;
// duplicates are the replies beyond two of a message; the longest gap is the
// longest time without any reply from the first publication to the last
// reply (or to the end, when the run ended with messages unanswered). The
// run ends when all are answered, after IDLE_SECONDS without an answer, or
// at DEADLINE_SECONDS (0: none).
//
// Usage: bench_device HOST PORT COUNT IN_FLIGHT [IDLE_SECONDS [DEADLINE_SECONDS]]
// Prints one line: count=.. answered=.. lost=.. seconds=.. rate=.. median_ms=..
// p99_ms=.. first_ms=.. duplicates=.. last_ms=.. max_gap_ms=..
#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct bench {
    mosquitto *mosq = nullptr;
    int count = 0;
    int in_flight = 0;
    int next = 0;
    int answered = 0;
    bool subscribed = false;
    double start = 0;
    double first_reply = 0;
    double last_progress = 0;
    double last_reply = 0;
    double max_gap = 0;
    int duplicates = 0;
    std::vector<double> sent;
    std::vector<int> replies;
    std::vector<double> latency;
};

void publish_next(bench *b) {
    if (b->next >= b->count)
        return;
    char payload[32];
    int n = snprintf(payload, sizeof payload, "%d", b->next);
    b->sent[b->next] = now();
    ++b->next;
    mosquitto_publish(b->mosq, nullptr, "upload/bench", n, payload, 1, false);
}

void on_connect(mosquitto *mosq, void *, int rc) {
    if (rc == 0)
        mosquitto_subscribe(mosq, nullptr, "reply/bench", 1);
}

void on_subscribe(mosquitto *, void *obj, int, int, const int *) {
    auto *b = static_cast<bench *>(obj);
    b->subscribed = true;
    b->start = now();
    b->last_progress = b->start;
    for (int i = 0; i < b->in_flight; ++i)
        publish_next(b);
}

void on_message(mosquitto *, void *obj, const mosquitto_message *m) {
    auto *b = static_cast<bench *>(obj);
    const char *text = static_cast<const char *>(m->payload);
    const char *at = text ? strstr(text, "\"payload\": \"") : nullptr;
    if (!at)
        return;
    int seq = atoi(at + 12);
    if (seq < 0 || seq >= b->count)
        return;
    double t = now();
    if (b->first_reply == 0)
        b->first_reply = t;
    b->max_gap = std::max(b->max_gap, t - (b->last_reply > 0 ? b->last_reply : b->start));
    b->last_reply = t;
    if (++b->replies[seq] > 2)
        ++b->duplicates;
    if (b->replies[seq] != 2)
        return;
    b->latency.push_back(now() - b->sent[seq]);
    ++b->answered;
    b->last_progress = now();
    publish_next(b);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[i];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s HOST PORT COUNT IN_FLIGHT [IDLE_SECONDS [DEADLINE_SECONDS]]\n",
                argv[0]);
        return 2;
    }
    bench b;
    b.count = atoi(argv[3]);
    b.in_flight = atoi(argv[4]);
    double idle = argc > 5 ? atof(argv[5]) : 5.0;
    double deadline = argc > 6 ? atof(argv[6]) : 0.0;
    b.sent.assign(b.count, 0);
    b.replies.assign(b.count, 0);

    mosquitto_lib_init();
    b.mosq = mosquitto_new("bench_device", true, &b);
    mosquitto_connect_callback_set(b.mosq, on_connect);
    mosquitto_subscribe_callback_set(b.mosq, on_subscribe);
    mosquitto_message_callback_set(b.mosq, on_message);
    mosquitto_max_inflight_messages_set(b.mosq, 0);
    // Small packets one after another: without this, Nagle's algorithm and
    // delayed acknowledgements put tens of milliseconds into every round trip.
    mosquitto_int_option(b.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(b.mosq, argv[1], atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    while (b.answered < b.count) {
        mosquitto_loop(b.mosq, 100, 1);
        if (b.subscribed && now() - b.last_progress > idle)
            break;
        if (b.subscribed && deadline > 0 && now() - b.start > deadline)
            break;
    }
    // Replies of answered messages still on their way.
    double end = now();
    while (b.subscribed && now() - end < 0.2)
        mosquitto_loop(b.mosq, 50, 1);
    if (b.answered < b.count)
        b.max_gap = std::max(b.max_gap, end - (b.last_reply > 0 ? b.last_reply : b.start));
    double seconds = (b.answered < b.count ? b.last_progress : end) - b.start;
    double first = b.first_reply > 0 ? b.first_reply - b.start : 0;
    printf("count=%d answered=%d lost=%d seconds=%.3f rate=%.1f median_ms=%.3f p99_ms=%.3f "
           "first_ms=%.3f duplicates=%d last_ms=%.3f max_gap_ms=%.3f\n",
           b.count, b.answered, b.count - b.answered, seconds,
           seconds > 0 ? b.answered / seconds : 0, percentile(b.latency, 0.5) * 1e3,
           percentile(b.latency, 0.99) * 1e3, first * 1e3, b.duplicates,
           b.last_reply > 0 ? (b.last_reply - b.start) * 1e3 : 0, b.max_gap * 1e3);
    mosquitto_disconnect(b.mosq);
    mosquitto_destroy(b.mosq);
    mosquitto_lib_cleanup();
    return 0;
}
