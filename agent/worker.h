// Worker processes: one run of /usr/sbin/tavapi per routed message, whose
// output lines the agent publishes while it runs. At most a set number run
// at once; later messages wait in arrival order in a bounded queue.
#pragma once

#include <cstddef>

// Sets how many workers may be in flight (1..MAX_WORKERS_LIMIT of
// flow_control.h). Called once before the loop runs.
void workers_set_limit(int max_workers);
int workers_limit();

// Queues a copy of envelope for a worker with the arguments "tavapi",
// "mqtt" and envelope, which the loop starts in arrival order as soon as a
// slot is free (a few per turn). Gives 0 when the message waits, -1 when it
// is lost because the wait queue is full (logged at level 1; the session
// reads a message only when the queue has room for it). A worker that
// cannot be started loses its message with the reason on standard error.
int start_worker(const char *envelope);

// Workers started and not yet released (their exit handled and their
// output read).
int workers_running();

// The wait queue: messages and bytes.
int workers_waiting();
size_t workers_waiting_bytes();
// Messages lost because the wait queue was full.
unsigned long workers_queue_drops();

// Whether publications wait for the publish window: worker lines (in the
// outbox, or in a worker's buffer for room there) or bus publications.
bool workers_output_held();
// The lines in the outbox and their bytes.
int workers_output_lines();
size_t workers_output_bytes();

// Called by the session when the publish window may have opened (or the
// session has ended); waiting output goes on from the event loop.
void workers_window_opened();
