// Cutting a group of runs into slices of the key space that workers merge on their own: the lines
// that begin the runs' blocks, sampled, give splitters, and each splitter is found in every run by
// a binary search over those lines (their heads as the block index keeps them, or read from the
// one block probed; under a keyed order, whose key may lie anywhere in a line, the lines read
// whole), then a reading of the lines from the last that goes before to the next block that
// begins a line, every read checked (run_reading.h). The search and its rule for equal keys are
// the shared ones of order/multiway_merge.h: under the sort flags a line goes before a splitter
// when its key is smaller, or equal and its run earlier or its place in the same run earlier, so
// that equal keys keep the merge's order across slices (and even one run of a single key is
// shared out); under a keyed order only when its key is smaller, so that all lines of one key fall
// in one slice, where the merge's tie rule orders them. Under the plain byte order every line of a
// slice lies between its splitters, so it begins with the bytes the two share: the merge compares
// the lines' prefixes after those. Reports failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "external/merge_keys.h"
#include "external/run_reading.h"
#include "external/runs.h"
#include "platform/platform.h"

namespace external {

struct slice_bounds {
    std::size_t slices = 0;
    std::size_t runs = 0;
    std::uint64_t* at = nullptr;  // (slices + 1) x runs: where slice s begins in run r, at[s * runs + r]
    // Under the plain byte order (no flags, no keys), per slice: the bytes every line of the slice
    // begins with, those its two splitters share (0 for the first and last slices, which have one
    // splitter). Null under any other order.
    std::uint64_t* shared = nullptr;
};

// Cuts runs [first, first + count) of `runs`, each sorted under `by`, into at most `slices` slices (fewer when there are
// too few distinct lines to sample; some may be empty where many lines share a key), sampling
// and searching with up to `threads` workers. The bounds are allocated here; release_bounds
// frees them.
read_status split_runs(const run_set& runs, std::size_t first, std::size_t count, const order::line_order& by,
                       std::size_t slices, platform::worker_pool& workers, unsigned threads, slice_bounds* bounds);

void release_bounds(slice_bounds& bounds);

}  // namespace external
