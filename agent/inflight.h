// Copies of the publications handed to the broker and not yet acknowledged,
// in the order they were first sent. A connection that ends leaves them
// here; after the next accepted connection they go out again first, in
// that order (QoS 1 is at least once: a receiver may see one twice). A
// fresh library client is made for every attempt, so the agent, not the
// library, keeps them.
#pragma once

#include <cstddef>

class inflight {
  public:
    struct record {
        record *next;
        int mid; // the library's message id, -1 while it waits to be sent
        int length;
        size_t cost;
        char *payload; // within the record, after the topic
        char topic[1];
    };

    explicit inflight(size_t max_bytes) : max_bytes_(max_bytes) {}
    ~inflight();
    inflight(const inflight &) = delete;
    inflight &operator=(const inflight &) = delete;

    // Whether one more publication of length bytes to topic fits within
    // window unacknowledged ones and the byte bound (one always fits when
    // none is kept).
    bool has_room(int window, size_t topic_length, size_t length) const;

    // Keeps a copy at the end, not sent yet; null when out of memory.
    record *add(const char *topic, const void *payload, int length);
    // The library took it under mid.
    void sent(record *r, int mid);
    // Takes r out and frees it (the library refused it, or it was
    // acknowledged).
    void remove(record *r);
    // The record sent under mid, or null.
    record *find(int mid) const;
    // The oldest record sent and not acknowledged, or null.
    record *find_sent() const;

    // The connection ended: every record is to be sent again.
    void connection_lost();
    // The oldest record that waits to be sent (again), or null.
    record *next_unsent() const;

    int count() const { return count_; }
    int unacked() const { return unacked_; }
    size_t bytes() const { return bytes_; }
    bool empty() const { return head_ == nullptr; }

    static size_t cost(size_t topic_length, size_t length);

  private:
    record *head_ = nullptr;
    record *tail_ = nullptr;
    int count_ = 0;
    int unacked_ = 0; // sent, not acknowledged
    size_t bytes_ = 0;
    size_t max_bytes_;
};
