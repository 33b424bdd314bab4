#include "line_pieces.h"

void line_pieces::take(const char *data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        piece_[used_++] = data[i];
        if (data[i] == '\n' || used_ == kPieceMax)
            flush();
    }
}

void line_pieces::finish() {
    if (used_ > 0)
        flush();
}

void line_pieces::flush() {
    piece_[used_] = '\0';
    used_ = 0;
    on_piece_(context_, piece_);
}
