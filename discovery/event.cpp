#include "event.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr char dispatcher[] = "/sbin/hotplug-call";

void set_if_given(const char *name, const char *value) {
    if (value)
        setenv(name, value, 1);
}

} // namespace

void raise_discovery_event(const char *mac, const char *ip, const char *proto, int32_t port) {
    const pid_t pid = fork();
    if (pid < 0) {
        puts("hotplug fork failed!");
        return;
    }
    if (pid > 0)
        return;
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
