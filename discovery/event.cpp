#include "event.h"

#include "child_descriptors.h"
#include "counters.h"
#include "event_gate.h"
#include "status_reply.h"
#include "ubox.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr char dispatcher[] = "/sbin/hotplug-call";

event_gate gate;
uloop_process event_process;
int64_t started_s; // CLOCK_MONOTONIC seconds when event_process started

void set_if_given(const char *name, const char *value) {
    if (value)
        setenv(name, value, 1);
}

// The daemon ignores SIGHUP and SIGPIPE, and an ignored signal stays ignored
// across exec: the scripts get the defaults and an empty signal mask.
void restore_default_signals() {
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void become_event(const char *mac, const char *ip, const char *proto, int32_t port) {
    // Everything the daemon opens is close-on-exec, but the bus library's
    // descriptors are not ours to vouch for: the event process, and whatever
    // its scripts leave running, holds 0, 1 and 2 only, so that a background
    // job of a script never keeps port 32200 or the bus socket.
    close_descriptors_above_stderr();
    restore_default_signals();
    set_if_given("MAC", mac);
    set_if_given("IP", ip);
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", int(port));
    setenv("PORT", port_text, 1);
    set_if_given("PROTO", proto);
    char *const argv[] = {const_cast<char *>(dispatcher), const_cast<char *>("tavdis"), nullptr};
    execv(dispatcher, argv);
    _exit(127);
}

void on_event_end(uloop_process *, int);

// Starts the event process; when it cannot be forked, the event is lost and
// the pending one, if any, is tried next.
void start_event(const char *mac, const char *ip, const char *proto, int32_t port) {
    for (;;) {
        const pid_t pid = fork();
        if (pid == 0)
            become_event(mac, ip, proto, port);
        if (pid > 0) {
            ++g_counters.events_raised;
            started_s = monotonic_seconds();
            event_process.pid = pid;
            event_process.cb = on_event_end;
            uloop_process_add(&event_process);
            return;
        }
        puts("hotplug fork failed!");
        ++g_counters.events_lost;
        static ac_profile next;
        if (!event_gate_ended(gate, &next))
            return;
        mac = next.mac;
        ip = next.ip;
        proto = next.proto;
        port = next.port;
    }
}

void on_event_end(uloop_process *, int) {
    ac_profile next;
    if (event_gate_ended(gate, &next))
        start_event(next.mac, next.ip, next.proto, next.port);
}

} // namespace

uint32_t discovery_events_coalesced() {
    return gate.coalesced;
}

bool discovery_event_running(int64_t *started) {
    *started = started_s;
    return event_process.pending;
}

void raise_discovery_event(const char *mac, const char *ip, const char *proto, int32_t port) {
    if (event_gate_offer(gate, mac, ip, proto, port))
        start_event(mac, ip, proto, port);
}
