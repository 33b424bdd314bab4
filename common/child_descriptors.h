// What a process a daemon starts may hold of the daemon's descriptors:
// standard input, output and error only. The libraries the daemons use open
// descriptors of their own (the MQTT library's internal socket pair, the bus
// socket) without close-on-exec, so the child closes every other one itself
// before it executes its program.
#pragma once

// Closes every descriptor above 2. Makes system calls only, so that a child
// made with vfork may call it.
void close_descriptors_above_stderr();
