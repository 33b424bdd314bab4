// Worker processes: one run of /usr/sbin/tavapi per routed message, whose
// output lines the agent publishes while it runs.
#pragma once

// Starts the worker with the arguments "tavapi", "mqtt" and envelope (copied
// into the new process). Gives 0 once the worker runs under the event loop's
// watch, -1 when it could not be started (the reason is on standard error).
int start_worker(const char *envelope);

// Workers started and not yet reaped.
int workers_running();
