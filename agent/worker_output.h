// What the agent makes of one worker's output: the first complete line names
// the topic (it is not published), every later line is one message to that
// topic, published the moment its newline has arrived. Output after the last
// newline is never published.
#pragma once

#include "line_splitter.h"

class worker_output {
  public:
    // The same contract as mqtt_publish; its result is not looked at.
    using publisher = int (*)(const char *topic, const void *payload, int length);

    explicit worker_output(publisher publish) : publish_(publish) {}
    ~worker_output();
    worker_output(const worker_output &) = delete;
    worker_output &operator=(const worker_output &) = delete;

    char *space(size_t *room) { return lines_.space(room); }
    // Takes n bytes read into space() and handles the lines now complete.
    void commit(size_t n) { lines_.commit(n, on_line, this); }
    // Copies data in; for tests and fuzzers.
    size_t feed(const char *data, size_t n) { return lines_.feed(data, n, on_line, this); }

    // The topic, or null before the first line.
    const char *topic() const { return topic_; }

  private:
    static bool on_line(void *context, char *line, size_t length);

    line_splitter lines_;
    publisher publish_;
    char *topic_ = nullptr; // owned, from strdup
};
