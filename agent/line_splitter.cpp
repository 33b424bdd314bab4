#include "line_splitter.h"

#include "stats.h"

#include <cstring>

char *line_splitter::space(size_t *room) {
    *room = capacity - used_;
    return buffer_ + used_;
}

void line_splitter::commit(size_t n, line_handler handle, void *context) {
    used_ += n;
    process(handle, context);
}

size_t line_splitter::feed(const char *data, size_t n, line_handler handle, void *context) {
    size_t taken = 0;
    while (taken < n) {
        size_t room;
        char *to = space(&room);
        if (room == 0) {
            process(handle, context);
            to = space(&room);
            if (room == 0)
                break;
        }
        size_t piece = n - taken < room ? n - taken : room;
        memcpy(to, data + taken, piece);
        taken += piece;
        commit(piece, handle, context);
    }
    return taken;
}

void line_splitter::process(line_handler handle, void *context) {
    size_t start = 0;
    while (start < used_) {
        char *data = buffer_ + start;
        size_t length = used_ - start;
        char *newline = static_cast<char *>(memchr(data, '\n', length));
        if (discarding_) {
            if (!newline) {
                start = used_;
                break;
            }
            start += static_cast<size_t>(newline - data) + 1;
            discarding_ = false;
            continue;
        }
        if (!newline) {
            // A full buffer without a newline can never become a line.
            if (length >= capacity) {
                ++stats.lines_too_long;
                discarding_ = true;
                start = used_;
            }
            break;
        }
        *newline = '\0';
        if (!handle(context, data, static_cast<size_t>(newline - data))) {
            *newline = '\n';
            break;
        }
        start += static_cast<size_t>(newline - data) + 1;
    }
    if (start > 0) {
        memmove(buffer_, buffer_ + start, used_ - start);
        used_ -= start;
    }
}
