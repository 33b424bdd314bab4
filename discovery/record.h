// The announcement record: a JSON object with "ip", "mac", "proto" and
// "port", carried Base64-encoded in an announcement.
#pragma once

#include "counters.h"
#include "owned.h"

#include <cstddef>
#include <cstdint>

// The longest "ip", "mac" or "proto" text a receiver keeps: the controller
// profile holds each in 64 bytes with its terminator. A longer one could not
// be stored and compared exactly, so its announcement is dropped.
constexpr size_t record_text_max = 63;

// The sender's record: "ip" and "mac", then "proto" when proto is not null,
// then "port" when port is greater than 0, in that order (json-c keeps it
// when serialising). Null when memory ran out.
json_ptr make_record(const char *ip, const char *mac, const char *proto, int32_t port);

// A received record. The texts point into json and stay valid as long as
// this holds it.
struct announcement_record {
    malloc_ptr<char> decoded;
    json_ptr json;
    const char *mac = nullptr;
    const char *ip = nullptr;
    const char *proto = nullptr;
    int32_t port = 0;
};

// Whether text is an IPv4 address in dotted decimal as inet_ntoa writes it:
// four numbers 0 to 255 without leading zeros.
bool is_dotted_ipv4(const char *text);

// Whether text is a MAC address of six two-digit hexadecimal groups (either
// case) separated by colons.
bool is_colon_mac(const char *text);

// Decodes the payload (length characters at most) and reads the record:
// the decoded text must be JSON, an object, and hold "mac", "ip", "proto"
// and "port", none of them null; "ip" must pass is_dotted_ipv4 and "mac"
// is_colon_mac, since both go into the environment of root scripts. Values of another JSON type are
// converted as json-c converts them (json_object_get_string, json_object_get_int). Gives 0 and
// fills *out, or -1 to drop the message (also when memory ran out, or when a text is longer than
// record_text_max); *out then holds nothing.
// When why is given, a drop sets it to the reason.
int read_record(const char *payload, size_t length, announcement_record *out,
                discovery_drop *why = nullptr);
