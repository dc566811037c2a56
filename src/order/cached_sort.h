// Sorts small ranges of lines by 8-byte key prefixes cached beside their pointers: the keys are
// loaded once per 8 bytes of depth into a per-thread buffer and ordered by an in-place byte
// distribution (insertion sort for small groups); groups that still tie are reloaded 8 bytes
// deeper. Takes ranges whose keys agree before `depth` (see engine_internal.h); the table ends up
// in key order, and lines with equal keys in the order of their addresses when the layout asks for
// ordered ties.
#pragma once

#include "order/engine_internal.h"

namespace order::engine_parts {

// A thread's buffer for sort_small: room for `capacity` cached keys plus key_slack, and
// capacity / 2 + 1 span starts.
struct cached_sort_space {
    cached_key* keys;
    std::uint32_t* spans;
};

// Sorts [lines, lines + count), 2 <= count <= the space's capacity, all keys agreeing before `depth`.
template <bool fold>
void sort_small(const key_layout& layout, cached_sort_space space, char** lines, std::size_t count, std::size_t depth);

// Sorts [lines, lines + count), 2 <= count <= the space's capacity, by address alone: for a range
// whose keys are all equal.
void sort_small_by_position(cached_sort_space space, char** lines, std::size_t count);

}  // namespace order::engine_parts
