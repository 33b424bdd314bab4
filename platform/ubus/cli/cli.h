// The ubus command-line client: what its commands share.
#pragma once

#include <libubus.h>

struct cli_options {
    const char *argv0;
    int timeout_s = 30;   // -t: how long a call may take
    bool simple = false;  // -S: compact output, no error texts
    bool verbose = false; // -v: list with signatures
};

// A command gives 0, a positive status (main prints it), -1 (could not
// connect) or a negated status (already reported; -2 also shows the usage).
int cli_list(ubus_context *ctx, const cli_options &opt, int argc, char **argv);
int cli_call(ubus_context *ctx, const cli_options &opt, int argc, char **argv);

// Reports a failed call as the client does when its error output is not a
// terminal: "Command failed: ubus call ARGS (TEXT)" and the negated status.
// On a terminal, or with -S, it gives the status for main to handle.
int cli_call_failed(const cli_options &opt, int status, int argc, char **argv);

void cli_usage(const char *argv0);
