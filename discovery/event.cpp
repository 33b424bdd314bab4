#include "event.h"

#include "child_descriptors.h"
#include "counters.h"
#include "event_gate.h"
#include "status_reply.h"
#include "ubox.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char dispatcher[] = "/sbin/hotplug-call";

event_gate gate;
uloop_process event_process;
uloop_timeout event_limit;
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
    // A process group of its own, so that the time limit ends the scripts
    // the dispatcher runs along with it. The daemon sets it too: whichever
    // of the two runs first.
    setpgid(0, 0);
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

// The event process ran past event_time_limit_s: its process group is
// killed, unless it has ended meanwhile and only waits to be reaped (its
// scripts' background jobs are then left alone). The end of the process,
// reaped by the event loop, starts the waiting event.
void on_event_limit(uloop_timeout *) {
    siginfo_t info = {};
    if (waitid(P_PID, id_t(event_process.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == event_process.pid)
        return;
    if (kill(-event_process.pid, SIGKILL) < 0 && kill(event_process.pid, SIGKILL) < 0)
        return;
    ++g_counters.events_killed;
    printf("hotplug event process %d killed after %d s\n", int(event_process.pid),
           event_time_limit_s);
    fflush(stdout);
}

// Starts the event process; when it cannot be forked, the event is lost and
// the pending one, if any, is tried next.
void start_event(const char *mac, const char *ip, const char *proto, int32_t port) {
    for (;;) {
        const pid_t pid = fork();
        if (pid == 0)
            become_event(mac, ip, proto, port);
        if (pid > 0) {
            setpgid(pid, pid);
            ++g_counters.events_raised;
            started_s = monotonic_seconds();
            event_process.pid = pid;
            event_process.cb = on_event_end;
            uloop_process_add(&event_process);
            event_limit.cb = on_event_limit;
            uloop_timeout_set(&event_limit, event_time_limit_s * 1000);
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
    uloop_timeout_cancel(&event_limit);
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
