#include "counters.h"

discovery_counters g_counters;

const char *const discovery_drop_names[] = {
    "too_short", "bad_magic",  "bad_length",    "bad_crc",     "other_type", "no_memory",
    "not_json",  "incomplete", "text_too_long", "bad_address", "own_echo",
};
static_assert(sizeof discovery_drop_names / sizeof *discovery_drop_names == drop_reasons,
              "a name for every reason");
