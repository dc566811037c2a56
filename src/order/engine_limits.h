// The sort engine's size thresholds, as one process-wide setting.
// The defaults (in sort_engine.cpp, each with its reason) are what every run uses; tests lower
// them so that inputs of a few thousand lines take the paths that otherwise need millions:
// distribution splits, parallel splits on many stripes, task hand-out. Any values give the same
// order; they only change how the work is cut up. Not to be changed while a sort runs.
#pragma once

#include <cstddef>

namespace order {

struct engine_limits {
    std::size_t most_cached_sort;      // largest range sorted from cached key prefixes
    std::size_t single_thread_below;   // tables shorter than this are sorted on the caller's thread
    std::size_t parallel_range_floor;  // ranges up to this are never split by several threads
    std::size_t min_stripe_length;     // shortest stripe a parallel split gives a thread
    std::size_t scan_chunk_length;     // lines per unit of work in a parallel scan
    std::size_t task_list_length;      // one-thread tasks collected before they are run
};

extern engine_limits limits;

// The defaults, for a test to restore what it changed.
extern const engine_limits default_limits;

}  // namespace order
