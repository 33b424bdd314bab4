// The daemon's signal set-up.
#pragma once

// The SIGTERM handler: sets the event loop's cancel flag and nothing else,
// so that the loop ends after the running callback.
void on_term_signal(int signal_number);

// Installs on_term_signal for SIGTERM (no flags, empty mask) and ignores
// SIGPIPE. Call before uloop_init(), which then leaves both alone.
void install_signals();
