// Turns a line into its sort key for rowsort: one byte string whose plain byte order (unsigned
// bytes, a string that is a prefix of another first) is the order the keys and their options ask
// for, all keys joined so that the first decides, and equal exactly when every key compares
// equal. The string holds no NUL byte, so it can end with one.
#pragma once

#include <cstddef>

#include "keys/key_options.h"

namespace keys {

// Writes the key of the line [line, line + length) (no line end) into out[0, capacity) and
// returns its length; when that exceeds `capacity`, nothing beyond capacity is written and the
// caller calls again with room for it. No NUL is written. Text is read by options.text's rules,
// -R keyed by options.seed.
std::size_t encode_key(const char* line, std::size_t length, const key_options& options, char* out,
                       std::size_t capacity);

// Under a locale's collation (options.text->collates), lines are put in order in two steps, as
// glibc's strxfrm images do not always order strings as its strcoll does (GNU sort compares with
// strcoll): first by a sort prefix, in plain byte order, then each run of lines whose prefixes are
// equal by compare_collated (keys/collated_compare.h). The prefix is the line's keys as encode_key
// writes them up to the first that collates, of which only the primary weights (where the two
// functions agree); with no such key, and `with_last_resort` (the whole line compared after the
// keys), the whole line's primary weights after them. Written like encode_key, but never
// unchecked.
// Parts are numbered from 0: the keys (or the global one), then the last resort, numbered as
// many; `first_part` starts the prefix at a later one, for lines that tie on those before it.
std::size_t encode_collation_prefix(const char* line, std::size_t length, const key_options& options,
                                    bool with_last_resort, char* out, std::size_t capacity,
                                    std::size_t first_part = 0);

// The part a prefix that starts at `first_part` ends on: the first key from there that collates,
// or the last resort where none does.
std::size_t collated_part_from(const key_options& options, std::size_t first_part);

// The bytes [*begin, *end) of the line that part `part` compares.
void collation_part_bytes(const char* line, std::size_t length, const key_options& options,
                          std::size_t part, std::size_t* begin, std::size_t* end);

// One key of two lines compared, [a, a + la) against [b, b + lb): by strcoll when it collates
// (after -d, -i, -f have dropped and folded its bytes), else by the bytes encode_key writes for it
// under `order`. Negative, zero or positive.
int compare_key(const unsigned char* a, std::size_t la, const unsigned char* b, std::size_t lb,
                const ordering_options& order, const key_options& options);

// The most bytes encode_key can write for a line of `length` bytes under `options`.
std::size_t most_key_bytes(std::size_t length, const key_options& options);

}  // namespace keys
