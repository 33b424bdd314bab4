// A look at the next MQTT packet in the broker socket's receive queue,
// without taking it: the session decides from its type whether to let the
// library read it (a message only when there is room for it; everything
// else at once), so that what the broker says about the session itself
// never waits behind messages the agent cannot take yet.
#pragma once

#include <cstddef>
#include <cstdint>

enum class packet_kind {
    none,    // nothing there yet, or not even the whole fixed header
    message, // a PUBLISH
    other,   // any other packet of the broker's
    end,     // end of file or an error: the library finds out which
};

struct packet_head {
    packet_kind kind;
    size_t total; // the whole packet's bytes, once the fixed header is there
};

// The fixed header at the start of data (n bytes): the packet type from the
// first byte, its length from the variable-length count that follows. A
// count of more than four bytes is no MQTT: "other", which the library then
// reads and refuses.
packet_head parse_packet_head(const unsigned char *data, size_t n);

// The next packet of socket fd (non-blocking), and whether the receive queue
// holds all of it.
struct peeked_packet {
    packet_head head;
    bool complete;
};
peeked_packet peek_packet(int fd);

// Whether the broker has closed its side (its FIN has arrived, perhaps
// behind data not read yet).
bool peer_closed(int fd);

// The bytes fd has received since it was connected, read or not; -1 when
// the kernel cannot tell.
int64_t bytes_received(int fd);
