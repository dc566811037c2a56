// Sorts a whole table with several threads of the pool. The calling thread leads: it splits each
// large range with everyone (a parallel common-prefix check, then a block distribution over
// several stripes) and collects the smaller ranges as one-thread tasks, which all threads then
// take, largest first. Under the column rules the short lines are first moved behind the others,
// also in parallel. Every job goes through the pool, with at most `threads` workers, one scratch
// each.
#pragma once

#include "order/engine_internal.h"
#include "order/sort_range.h"

namespace order::engine_parts {

struct parallel_sort {
    key_layout keys;
    engine_limits limits;
    platform::worker_pool* workers;
    unsigned threads;          // workers that may take part: one scratch each
    std::size_t parallel_min;  // ranges above this are split by all threads
    scratch* scratches;
    range_task* tasks;  // task_capacity of them
    std::size_t task_count;
    std::size_t task_capacity;
    range_task big[most_big_ranges];
    std::size_t big_count;
    std::size_t chunk_kept[most_scan_chunks];
};

// Sorts [lines, lines + count); `column` moves short lines (shorter than keys.key_offset) last.
template <bool fold>
void sort_in_parallel(parallel_sort& p, char** lines, std::size_t count, bool column);

}  // namespace order::engine_parts
