// Where each of a line's keys lies in the line, as rowsort's --debug marks it under the line: the
// bytes [begin, end) that the key's order reads. A text key (also -d, -f, -i, -V) is every byte
// its fields and characters cover; -n, -h and -g take the number at its head, -M the month name,
// each after the blanks that begin the key; a key that reads nothing there is empty at that
// point. A pure function of the line and the options.
#pragma once

#include <cstddef>
#include <vector>

#include "keys/key_options.h"

namespace keys {

struct key_span {
    std::size_t begin;
    std::size_t end;  // begin when the key reads nothing
};

// The spans of the keys of the line [line, line + length) in their order (the -k keys, or the one
// key of the whole line that the global options make when there are none), into `spans` (emptied
// first; the caller's, kept from line to line so that it is not allocated again). The line's
// fields are found once for all its keys, so that k keys cost one pass over it, not k.
void compared_spans(const char* line, std::size_t length, const key_options& options,
                    std::vector<key_span>& spans);

}  // namespace keys
