// What the agent makes of one worker's output: the first complete line names
// the topic (it is not published), every later line is one message to that
// topic, handed on the moment its newline has arrived. Output after the last
// newline is never published.
#pragma once

#include "line_splitter.h"

class worker_output {
  public:
    // The same contract as mqtt_publish; its result is not looked at.
    using publisher = int (*)(const char *topic, const void *payload, int length);

    // Takes one line (zero-terminated, length without it) to topic: published
    // or kept elsewhere. false leaves it in the buffer, first, until commit()
    // is called again.
    using taker = bool (*)(void *context, const char *topic, const char *line, size_t length);

    // Every line published at once.
    explicit worker_output(publisher publish) : publish_(publish) {}
    explicit worker_output(taker take, void *context) : take_(take), context_(context) {}
    ~worker_output();
    worker_output(const worker_output &) = delete;
    worker_output &operator=(const worker_output &) = delete;

    char *space(size_t *room) { return lines_.space(room); }
    // Takes n bytes read into space() and handles the lines now complete
    // (commit(0) retries the lines kept).
    void commit(size_t n) {
        held_ = false;
        lines_.commit(n, on_line, this);
    }
    // Copies data in; for tests and fuzzers.
    size_t feed(const char *data, size_t n) {
        held_ = false;
        return lines_.feed(data, n, on_line, this);
    }

    // The topic, or null before the first line.
    const char *topic() const { return topic_; }

    // Whether the last commit() stopped at a line that the taker left.
    bool held() const { return held_; }

  private:
    static bool on_line(void *context, char *line, size_t length);

    publisher publish_ = nullptr;
    taker take_ = nullptr;
    void *context_ = nullptr;
    bool held_ = false;
    char *topic_ = nullptr; // owned, from strdup
    line_splitter lines_;   // last: its buffer is touched only as far as it is filled
};
