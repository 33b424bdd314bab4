// tavac, the controller agent: one MQTT session with the controller's broker,
// workers for what arrives, and the bus object "tavac".
#include "broker.h"
#include "bus.h"
#include "bus_object.h"
#include "daemonize.h"
#include "flow_control.h"
#include "log.h"
#include "options.h"
#include "registry.h"
#include "term_signal.h"
#include "ubox.h"
#include "worker.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

void bus_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

void bus_print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    log_vmessage(0, format, ap);
    va_end(ap);
}

const bus_messages bus_texts = {bus_print, "Failed to connect to ubus\n",
                                "Failed to add tavac mqtt: %s\n"};

} // namespace

int main(int argc, char *argv[]) {
    setvbuf(stdout, nullptr, _IONBF, 0);

    run_settings settings;
    int status = parse_options(argc, argv, &settings);
    if (status != OPTIONS_RUN)
        return status;
    if (settings.daemon_mode)
        daemonize();
    if (!settings.client_id) {
        print_usage(argv[0]);
        return 1;
    }

    log_open("tavac-" TAVAC_VERSION, settings.use_stderr ? 0 : 1, uint32_t(settings.log_level));
    install_signals();
    workers_set_limit(max_workers_from_environment());
    clients_init();
    uloop_init();
    // Without its session (credentials that cannot be read, a client id the
    // library refuses) the agent would serve nothing of its purpose: it ends,
    // so that the log and procd's respawn show it.
    if (broker_start(settings.host, settings.port, settings.client_id) != 0) {
        broker_stop();
        log_close();
        uloop_done();
        return 1;
    }
    bus_connect(&tavac_object, &bus_texts); // runs on without the bus

    term_signal_guard_loop_start();
    uloop_run();

    if (int signal_number = term_signal_received()) {
        log_message(0, "recv %d signal", signal_number);
        broker_drain(STOP_DRAIN_MS);
    }
    broker_stop();
    bus_release();
    log_close();
    uloop_done();
    return 0;
}
