// Splits a worker's output into lines the way the worker protocol reads it:
// a line counts only when it fits, with its newline, into one buffer of
// line_splitter::capacity bytes; a longer line is dropped whole, its newline
// included, and the lines after it are read normally.
//
// Plain code: the caller reads into space() and hands the count to
// commit(), in whatever pieces the bytes happen to arrive.
#pragma once

#include <cstddef>

class line_splitter {
  public:
    static constexpr size_t capacity = 8192;

    // Called for each complete line, zero-terminated where its newline was;
    // length excludes the newline. Gives false to keep the line: it is then
    // offered again, first, at the next commit().
    using line_handler = bool (*)(void *context, char *line, size_t length);

    line_splitter() = default;
    line_splitter(const line_splitter &) = delete;
    line_splitter &operator=(const line_splitter &) = delete;

    // Where the next bytes may be put, and how many fit (0 only while a kept
    // line fills the whole buffer).
    char *space(size_t *room);

    // Accounts for n bytes just put into space() (n may be 0) and handles
    // every line that is complete now.
    void commit(size_t n, line_handler handle, void *context);

    // Copies data through space()/commit() in as many pieces as needed; gives
    // the number of bytes taken (less than n only while a kept line blocks).
    size_t feed(const char *data, size_t n, line_handler handle, void *context);

    // Bytes held that do not end in a newline yet.
    size_t pending() const { return used_; }
    bool discarding() const { return discarding_; }

  private:
    void process(line_handler handle, void *context);

    char buffer_[capacity + 1];
    size_t used_ = 0;
    bool discarding_ = false;
};
