// tavdis on the bus: the object "tavdis" with "send", "request" and
// "status", and the connection made at start through the bus keeper.
#pragma once

// Connects through the bus keeper with this daemon's messages on standard
// output and registers the object "tavdis". Unless no connection could be
// made (-1), starts the mode's first action: one broadcast announcement in
// controller mode, the request timer in client mode (also when registering
// failed). Gives -1, 0 or the bus library's registration status. Once, after
// the socket is in the event loop.
int bus_init();
