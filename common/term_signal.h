// The signal set-up of the event-loop daemons.
#pragma once

// Installs on_term_signal for SIGTERM (empty mask, no flags, so that the
// signal ends the loop's wait) and sets SIGPIPE to be ignored. Call before
// uloop_init(), which then leaves SIGTERM alone and installs its own handler
// for SIGINT only.
void install_signals();

// The handler: records the signal, sets uloop_cancelled and wakes the loop
// (loop_wake.h), nothing else (it must stay async-signal-safe; the main flow
// logs the arrival), so that the loop ends after the running callback, or at
// once when it is waiting or about to.
void on_term_signal(int signal_number);

// The signal that on_term_signal recorded, or 0.
int term_signal_received();

// uloop_run clears the cancel flag when it starts, so a SIGTERM that came
// during start-up (procd stops and restarts services exactly then) would be
// forgotten. Call right before uloop_run(): it arms a zero timeout, the first
// thing the loop runs after that clearing, which ends the loop again when
// the handler has recorded a signal. A signal after the clearing sets the
// flag itself. It also has the loop watch the wake pipe.
void term_signal_guard_loop_start();
