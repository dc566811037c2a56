// Where each of a line's keys lies in the line, as rowsort's --debug marks it under the line: the
// bytes [begin, end) that the key's order reads. A text key (also -d, -f, -i, -V) is every byte
// its fields and characters cover; -n, -h and -g take the number at its head, -M the month name,
// each after the blanks that begin the key; a key that reads nothing there is empty at that
// point. Pure functions of the line and the options.
#pragma once

#include <cstddef>

#include "keys/key_options.h"

namespace keys {

struct key_span {
    std::size_t begin;
    std::size_t end;  // begin when the key reads nothing
};

// The number of keys a line is compared by: the -k keys, or the one key of the whole line that
// the global options make when there are none.
std::size_t key_count(const key_options& options);

// The span of key `index` (from 0, below key_count) in the line [line, line + length).
key_span compared_span(const char* line, std::size_t length, const key_options& options,
                       std::size_t index);

}  // namespace keys
