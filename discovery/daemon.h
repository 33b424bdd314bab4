// Process start-up of tavdis: detaching from whoever started it, and the
// signals it handles.
#pragma once

// Sets the file-creation mask to 0; when detach is set, forks (the parent
// exits 0), starts a new session, ignores SIGHUP and forks again (that
// parent exits 0). A failed fork is reported ("fork error:\n" in the perror
// form) and the process goes on in the foreground from there. Working
// directory and standard descriptors stay as they are.
void become_daemon(bool detach);

// SIGTERM gets a handler that only sets uloop_cancelled and wakes the loop
// (loop_wake.h); SIGPIPE is ignored.
// SIGTERM stays blocked until the event loop runs its first iteration
// (arranged by hold_sigterm_until_loop), because uloop_run clears the flag
// on entry and would lose a SIGTERM that came during start-up.
void install_signal_handlers();

// Arms a 0 ms loop timeout that unblocks SIGTERM from inside the loop, so a
// SIGTERM held back during start-up ends the run at once; the loop watches
// the wake pipe from then on. After uloop_init.
void hold_sigterm_until_loop();
