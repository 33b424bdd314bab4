// Worker lines that wait for the publish window, in the order they were
// read. A worker whose lines wait here may end and free its slot: its lines
// go out later, oldest first, as the broker acknowledges what was sent
// before them. Without this, output waiting for acknowledgements would hold
// its worker, and the acknowledgements themselves can lie behind messages
// the agent has no room to read.
//
// Bounded in bytes in total, so that memory stays bounded whatever the
// workers print, and per worker, so that one that prints without end is
// held back (its pipe is not read, it blocks in its own write) and leaves
// the room to the others.
#pragma once

#include <cstddef>

class outbox {
  public:
    // One worker's topic and the lines it has waiting here.
    struct stream;

    outbox(size_t max_bytes, size_t max_stream_bytes)
        : max_bytes_(max_bytes), max_stream_bytes_(max_stream_bytes) {}
    ~outbox();
    outbox(const outbox &) = delete;
    outbox &operator=(const outbox &) = delete;

    // A stream for lines to topic; its topic counts against the total until
    // it is freed. Null when that would pass the total or memory is short.
    stream *open(const char *topic);
    // The worker is done with s: it is freed now, or with its last line.
    void close(stream *s);
    // The worker has exited: what is left of its output is what its pipe
    // held then, and from now on only the total bounds s.
    static void lift_share(stream *s);

    // Copies a line (length bytes, no newline) in at the end. false, with
    // nothing changed, when it would pass the total or s's own bound, or
    // cannot be allocated.
    bool push(stream *s, const char *line, size_t length);

    // The same contract as mqtt_publish; a line whose publication fails is
    // gone (the session is down: it would be lost there as well).
    using publisher = int (*)(const char *topic, const void *payload, int length);
    // Whether the next line may be published now.
    using gate = bool (*)();
    // Publishes lines from the front while may_publish allows; gives how
    // many left the outbox.
    int send(gate may_publish, publisher publish);
    // Publishes the line at the front, if any; whether there was one.
    bool send_one(publisher publish);

    bool empty() const { return head_ == nullptr; }
    int lines() const { return lines_; }
    size_t bytes() const { return bytes_; }
    // Bytes of s's lines waiting here, against max_stream_bytes.
    static size_t waiting(const stream *s);

    // What a line of length bytes costs against the bounds, and a stream
    // for a topic of length bytes against the total.
    static size_t cost(size_t length);
    static size_t stream_cost(size_t length);

  private:
    struct entry;

    void free_if_done(stream *s);

    entry *head_ = nullptr;
    entry *tail_ = nullptr;
    int lines_ = 0;
    size_t bytes_ = 0;
    size_t max_bytes_;
    size_t max_stream_bytes_;
};
