// Turns a line into its sort key for rowsort: one byte string whose plain byte order (unsigned
// bytes, a string that is a prefix of another first) is the order the keys and their options ask
// for, all keys joined so that the first decides, and equal exactly when every key compares
// equal. The string holds no NUL byte, so it can end with one.
#pragma once

#include <cstddef>

#include "rowsort/sort_options.h"

namespace keys {

// Writes the key of the line [line, line + length) (no line end) into out[0, capacity) and
// returns its length; when that exceeds `capacity`, nothing beyond capacity is written and the
// caller calls again with room for it. No NUL is written.
std::size_t encode_key(const char* line, std::size_t length, const rowsort::sort_options& options, char* out,
                       std::size_t capacity);

// The 16 bytes that key -R's hash: set once, before any key is made, and read-only afterwards.
// Until set they are all zero.
inline constexpr std::size_t random_seed_bytes = 16;
void set_random_seed(const unsigned char (&seed)[random_seed_bytes]);

// The most bytes encode_key can write for a line of `length` bytes under `options`.
std::size_t most_key_bytes(std::size_t length, const rowsort::sort_options& options);

}  // namespace keys
