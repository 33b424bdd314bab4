// Starting a worker process whose standard streams are one pipe.
#pragma once

#include <sys/types.h>

// Runs path (a full path, no search of the command path) with argv in a new
// process. There, write_end becomes standard input, output and error, and
// every other descriptor (read_end included) is closed. When path cannot
// be executed, the new process writes "failed execl <path>" into the pipe
// and ends with status 127. Gives the process id, or -1 with errno set when
// no process could be made. Both descriptors stay open in the caller. When
// exec_failed is given, it tells whether path could not be executed (the
// caller is suspended until the new process has executed or ended, so this
// is known at return).
pid_t spawn_worker_process(const char *path, char *const argv[], int read_end, int write_end,
                           bool *exec_failed = nullptr);
