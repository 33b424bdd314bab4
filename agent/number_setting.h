// The agent's numeric settings from the environment (the init script sets
// them from /etc/config/tavac).
#pragma once

// value (the text of setting name; null when unset) as a decimal number in
// lo..hi, digits only. fallback when unset, or, after logging
// "<name> <value> refused" at level 1, when it is anything else.
long number_setting(const char *name, const char *value, long lo, long hi, long fallback);
