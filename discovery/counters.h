// What tavdis has done with every datagram since it started, for the bus
// method "status". Each figure is a plain increment where the decision is
// made: nothing here costs a system call.
#pragma once

#include <cstdint>

// Why a datagram was not acted on, in the order the checks run.
enum discovery_drop : uint8_t {
    drop_too_short,   // fewer than 14 bytes
    drop_bad_magic,   // not FE DC BA FF
    drop_bad_length,  // L beyond what arrived (a datagram cut at 1024 bytes)
    drop_bad_crc,     // the CRC of the payload differs
    drop_other_type,  // a type this mode does not act on (a request to a client, ...)
    drop_no_memory,   // decoding or parsing ran out of memory
    drop_not_json,    // the decoded text is not a JSON object
    drop_incomplete,  // "ip", "mac", "proto" or "port" missing or null
    drop_too_long,    // a text longer than the profile keeps
    drop_bad_address, // "ip" not dotted IPv4, or "mac" not six colon-separated hex pairs
    drop_own_echo,    // from the interface's own address: our broadcast came back
    drop_reasons
};

// The keys of the reasons in the status reply, in enum order.
extern const char *const discovery_drop_names[drop_reasons];

struct discovery_counters {
    // 64 bits: a flood on a LAN can pass 2^32 datagrams in days.
    uint64_t received; // datagrams read from the socket
    uint64_t accepted; // passed every check and were acted on
    uint64_t dropped[drop_reasons];
    uint64_t requests_answered;
    uint64_t requests_sent;      // broadcast requests that left the socket
    uint64_t announcements_sent; // broadcasts and answers that left the socket
    uint64_t sends_failed;       // nothing left (no address, no memory, sendto failed)
    uint32_t events_raised;      // event processes started
    uint32_t events_lost;        // the fork failed
    uint32_t events_killed;      // ran past event_time_limit_s
    int64_t profile_stored_s;    // CLOCK_MONOTONIC seconds when g_ac_profile was stored
};

extern discovery_counters g_counters;
