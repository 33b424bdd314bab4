/* Reference for the agent's memory: a plain C libmosquitto client that
 * connects to a broker and idles in its own network loop. */
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 1;
    }
    mosquitto_lib_init();
    struct mosquitto *m = mosquitto_new("ref-mqtt-idle", true, NULL);
    if (!m || mosquitto_connect(m, argv[1], atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    mosquitto_subscribe(m, NULL, "upload/#", 1);
    puts("connected");
    fflush(stdout);
    mosquitto_loop_forever(m, -1, 1);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
