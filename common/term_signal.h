// The signal set-up of the event-loop daemons.
#pragma once

// Installs on_term_signal for SIGTERM (empty mask, no flags, so that the
// signal ends the loop's wait) and sets SIGPIPE to be ignored. Call before
// uloop_init(), which then leaves SIGTERM alone and installs its own handler
// for SIGINT only.
void install_signals();

// The handler: records the signal and sets uloop_cancelled, nothing else
// (it must stay async-signal-safe; the main flow logs the arrival), so that
// the loop ends after the running callback.
void on_term_signal(int signal_number);

// The signal that on_term_signal recorded, or 0.
int term_signal_received();
