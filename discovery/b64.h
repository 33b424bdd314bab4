// The discovery payload's own Base64 coder: RFC 4648 alphabet with "="
// padding, exact-size allocations, and a lenient decoder that validates
// nothing (a received payload is guarded by its CRC, not by its coding).
#pragma once

#include <cstddef>

// Encodes the zero-terminated text into a newly allocated zero-terminated
// text of 4 * ceil(n / 3) characters (n = strlen(text)), without line
// breaks. The caller frees it with free(). Null when memory ran out.
char *b64_encode(const char *text);

// Decodes the first length characters of text (fewer when a zero byte comes
// first) and never reads beyond them. With m characters the result holds
// n = 3 * floor(m / 4) bytes, less 2 when the text holds "==" anywhere, else
// less 1 when it holds "=" anywhere, never below 0; then a zero byte. Every
// character outside the alphabet, "=" and codes above 122 included, counts
// as 0; characters after the last complete group of four are ignored. The
// caller frees the result with free(). Null when memory ran out.
char *b64_decode(const char *text, size_t length);
