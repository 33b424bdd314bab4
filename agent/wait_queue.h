// Messages that wait for a worker, oldest first, bounded in messages and in
// bytes (each message's text, its terminating zero and its record).
#pragma once

#include <cstddef>

class wait_queue {
  public:
    wait_queue(int max_messages, size_t max_bytes)
        : max_messages_(max_messages), max_bytes_(max_bytes) {}
    ~wait_queue();
    wait_queue(const wait_queue &) = delete;
    wait_queue &operator=(const wait_queue &) = delete;

    // Copies text in at the end. false, with nothing changed, when the copy
    // would pass either limit or cannot be allocated.
    bool push(const char *text);

    // The oldest text, or null when empty; valid until pop().
    const char *front() const;
    // Releases the oldest text; nothing when empty.
    void pop();

    int count() const { return count_; }
    size_t bytes() const { return bytes_; }
    bool empty() const { return count_ == 0; }

    // What a text of length characters costs against the byte limit.
    static size_t cost(size_t length);

  private:
    struct entry;

    entry *head_ = nullptr;
    entry *tail_ = nullptr;
    int count_ = 0;
    size_t bytes_ = 0;
    int max_messages_;
    size_t max_bytes_;
};
