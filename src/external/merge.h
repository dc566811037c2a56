// Merging sorted runs into one sorted whole, on every thread: splitters sampled from the runs
// and found in each by binary search cut the key space, so that every worker merges its slice of
// all runs (a loser tree, keys compared by 8-byte prefixes first) into its own region of the
// output. Equal keys come out in run order and, within a run, in its order: the stable order of
// one sort of the whole input. Reports failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "external/budget.h"
#include "external/runs.h"
#include "external/temporary_storage.h"
#include "platform/platform.h"

namespace external {

struct merge_target {
    platform::file file;
    std::uint64_t offset = 0;  // where the merged bytes begin (at_offsets only)
    bool at_offsets = false;   // a regular file, written in regions; else written in sequence
};

enum class merge_result { ok, read_failed, write_failed, memory_failed };

// The bytes a merge of runs [first, first + count) writes: the sum of their sizes.
std::uint64_t merged_bytes(const run_set& runs, std::size_t first, std::size_t count);

// Merges runs [first, first + count) of `runs`, each sorted under `sort_flags`, into the target,
// with plan.threads workers. `count` may be anything from 1 to plan.fan_in. read_failed: a run
// could not be read back whole; write_failed: the target refused a write.
merge_result merge_runs(const run_set& runs, std::size_t first, std::size_t count, merge_target into,
                        unsigned sort_flags, const merge_plan& plan, platform::worker_pool& workers);

// Merges in passes until at most plan.fan_in runs are left: each pass merges groups of plan.fan_in
// neighbouring runs into a new storage file in `folder`, giving back each group's space in the
// old file once it is merged, so that the runs never take much more than their own size.
merge_result reduce_runs(run_set& runs, const temporary_folder& folder, unsigned sort_flags, const merge_plan& plan,
                         platform::worker_pool& workers);

}  // namespace external
