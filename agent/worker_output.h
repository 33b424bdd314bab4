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

    // Whether a line may be published now; a line that may not stays in the
    // buffer, first, until commit() is called again.
    using gate = bool (*)();

    explicit worker_output(publisher publish, gate may_publish = nullptr)
        : publish_(publish), may_publish_(may_publish) {}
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

    // Whether the last commit() stopped at a line that the gate held back.
    bool held() const { return held_; }

  private:
    static bool on_line(void *context, char *line, size_t length);

    publisher publish_;
    gate may_publish_;
    bool held_ = false;
    char *topic_ = nullptr; // owned, from strdup
    line_splitter lines_;   // last: its buffer is touched only as far as it is filled
};
