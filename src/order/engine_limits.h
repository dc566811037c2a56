// The sort engine's size thresholds, as one value handed to each sort.
// Every run uses default_limits; tests pass smaller ones so that inputs of a few thousand lines
// take the paths that otherwise need millions: distribution splits, parallel splits on many
// stripes, task hand-out. Any values give the same order; they only change how the work is cut up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace order {

struct engine_limits {
    std::size_t most_cached_sort;      // largest range sorted from cached key prefixes
    std::size_t single_thread_below;   // tables shorter than this are sorted on the caller's thread
    std::size_t parallel_range_floor;  // ranges up to this are never split by several threads
    std::size_t min_stripe_length;     // shortest stripe a parallel split gives a thread
    std::size_t scan_chunk_length;     // lines per unit of work in a parallel scan
    std::size_t task_list_length;      // one-thread tasks collected before they are run
    std::size_t most_working_bytes;    // the engine's memory beyond the table, at most
};

inline constexpr engine_limits default_limits = {
    // 1M cached keys (18 MiB a thread) where the memory budget allows it, that is on a few
    // threads; on 15 the budget brings it down to 256K (4.5 MiB a thread). Measured on 1 GiB of
    // short lines, one thread: 256K to 1M saves 10-15%, 2M is no faster than 1M.
    std::size_t{1} << 20,
    // Below 64K lines a second thread costs more to start than it saves.
    std::size_t{1} << 16,
    // A parallel split of fewer lines is over before the threads have woken up.
    std::size_t{1} << 16,
    // 8K lines per stripe: the least that keeps a thread busy longer than handing it the stripe.
    std::size_t{1} << 13,
    // Parallel scans (short-line partition, common-prefix check) hand out at least 4K lines at a
    // time, each line costing a few nanoseconds.
    std::size_t{1} << 12,
    // 16K one-thread tasks are collected before they run: plenty to balance the threads, and it
    // bounds the list (512 KiB) whatever the input.
    std::size_t{1} << 14,
    // No cap beyond the engine's own budget (64 MiB plus 4 MiB a thread); a run under a tighter
    // memory budget sets a smaller one.
    SIZE_MAX,
};

}  // namespace order
