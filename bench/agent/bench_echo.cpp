// The MQTT exchange the agent cannot avoid, as a reference: the same library,
// client options and QoS as the agent, the same messages (each upload
// answered by the two lines the benchmark's worker prints, under its
// topic), but no worker: the replies are made in the message callback. Its
// CPU time per message is what speaking MQTT alone costs; added to the bare
// spawn loop's, it is the least an agent built on this library could spend.
//
// Usage: bench_echo HOST PORT
// Prints "subscribed" once the subscription is granted, then answers until
// it is stopped; the benchmark reads its CPU time from /proc.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
#include <cstdlib>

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

void on_message(mosquitto *mosq, void *, const mosquitto_message *m) {
    // The envelope the agent gives the worker, which prints it twice.
    char envelope[512];
    int n = snprintf(envelope, sizeof envelope, "{ \"topic\": \"%s\", \"payload\": \"%.*s\" }",
                     m->topic, m->payloadlen, static_cast<const char *>(m->payload));
    if (n < 0 || n >= static_cast<int>(sizeof envelope))
        return;
    for (int i = 0; i < 2; ++i)
        mosquitto_publish(mosq, nullptr, "reply/bench", n, envelope, 1, false);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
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
