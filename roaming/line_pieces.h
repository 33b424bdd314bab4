// Splits a program's output into the pieces that a line reader with a
// buffer of kPieceMax + 1 bytes gives: a piece ends after a line end or
// after kPieceMax characters, whichever comes first, so a longer line comes
// in several pieces; what is left at the end is a last piece.
#pragma once

#include "roam_io.h"

#include <cstddef>

constexpr size_t kPieceMax = 31;

class line_pieces final : public output_sink {
  public:
    // on_piece gets each piece as a terminated text (line end included
    // when it had one); the text is valid only during the call.
    using piece_fn = void (*)(void *context, const char *piece);

    line_pieces(piece_fn on_piece, void *context) : on_piece_(on_piece), context_(context) {}

    void take(const char *data, size_t len) override;
    // Hands over the last, unfinished piece, if any. Call once at the end.
    void finish();

  private:
    void flush();

    piece_fn on_piece_;
    void *context_;
    char piece_[kPieceMax + 1] = {};
    size_t used_ = 0;
};
