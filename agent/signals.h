// The agent's signal dispositions.
#pragma once

// Installs on_term_signal for SIGTERM (empty mask, no flags) and sets SIGPIPE
// to be ignored. Call before uloop_init, which then leaves SIGTERM alone and
// installs its own handler for SIGINT only.
void signals_install();

// The handler: records the signal and sets uloop_cancelled, nothing else
// (it must stay async-signal-safe; the main flow logs the arrival).
void on_term_signal(int signal_number);

// The signal that on_term_signal recorded, or 0.
int term_signal_received();
