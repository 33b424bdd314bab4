/*
 * Forks a child that becomes the hotplug program, while the parent returns at once to its event
 * loop.
 */
#include "agent_event.h"

#include "child_descriptors.h"
#include "log.h"

#include <cstdlib>
#include <unistd.h>

namespace {

const char hotplug_path[] = "/sbin/hotplug-call";

} // namespace

void raise_agent_event(const char *action) {
    pid_t pid = fork();
    if (pid < 0) {
        log_message(2, "tavac hotplug fork failed!");
        return;
    }
    if (pid > 0)
        return; // the event loop reaps it
    close_descriptors_above_stderr();
    // Set in the child only, so the agent's own environment stays unchanged.
    setenv("ACTION", action, 1);
    char *const argv[] = {const_cast<char *>(hotplug_path), const_cast<char *>("tavac"), nullptr};
    execv(hotplug_path, argv);
    _exit(127);
}
