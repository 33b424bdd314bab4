// How long the broker keeps the agent's MQTT v5 session after a disconnect:
// its subscriptions and the messages that arrive for it meanwhile, so that
// a restart of the agent (a respawn after a crash, an upgrade) loses none.
#pragma once

#include <cstdint>

// Long enough for a respawn (procd restarts a service after 5 s) and for
// an upgrade of the package; short enough that what the devices send during
// a long outage does not wait at the broker for an agent that comes back
// hours later: at 100 messages a second, 5 minutes are 30,000 messages,
// well within the broker's queue (100,000 in the package's settings), read
// through in seconds once the agent is back. Past it the broker forgets the
// session, as with a clean one. 0 is the clean session: nothing is kept.
constexpr uint32_t DEFAULT_SESSION_EXPIRY_S = 300;
// A day: longer only fills the broker's queue with stale messages.
constexpr uint32_t SESSION_EXPIRY_LIMIT_S = 86400;

// TAVAC_SESSION_EXPIRY's value (null when unset) in seconds:
// DEFAULT_SESSION_EXPIRY_S when unset, the number when it is a decimal
// number in 0..SESSION_EXPIRY_LIMIT_S, else DEFAULT_SESSION_EXPIRY_S after
// logging "TAVAC_SESSION_EXPIRY <value> refused" at level 1.
uint32_t session_expiry_from(const char *value);

// Reads TAVAC_SESSION_EXPIRY from the environment.
uint32_t session_expiry_from_environment();
