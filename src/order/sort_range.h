// Sorts one range of lines on the calling thread: common prefixes are skipped, large ranges are
// split by one key byte at a time with the block distribution, small ones are finished from
// cached keys. An explicit stack, largest bucket first, bounds the memory whatever the input.
// Also: moving short lines (too short to reach the key column) behind the others.
#pragma once

#include "order/block_distribution.h"
#include "order/cached_sort.h"
#include "order/engine_internal.h"
#include "platform/progress.h"

namespace order::engine_parts {

// Everything one thread sorts with; fixed size, allocated once per sort.
struct scratch {
    cached_sort_space cached;
    std::size_t small_limit;  // ranges up to this are sorted from cached keys
    range_task stack[range_stack_capacity];
    distribution_space distribution;
    platform::step_progress* meter;  // counts the lines put in their final place, when set
};

// Sorts the range `whole` (its keys agreeing before whole.depth) with the thread's scratch.
template <bool fold>
void sort_range(const key_layout& keys, scratch& s, range_task whole);

// True when the line ends before `first` bytes: it has no key under a column rule.
bool is_short(const char* line, std::size_t first);

// Moves the short lines of [lines, lines + count) behind the others; returns how many are not short.
std::size_t partition_short(char** lines, std::size_t count, std::size_t first);

}  // namespace order::engine_parts
