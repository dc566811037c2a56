// Merging sorted runs into one sorted whole, on every thread: the runs are cut into slices of the
// key space (merge_split.h), and every worker merges its slices of all runs (the shared loser
// tree of order/multiway_merge.h, keys compared by their 8-byte prefixes first) through the
// ordered block writer into the target; a held run's line (held_lines.h) is compared by its head
// and copied from the input, checked.
// Equal keys come out in run order and, within a run, in its order: the stable order of one sort
// of the whole input. A merge that reads the runs for the last time gives each slice's bytes of
// them back as its cursors read past them (merge_target::consume_runs). Reports failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "external/budget.h"
#include "external/merge_keys.h"
#include "external/runs.h"
#include "external/temporary_storage.h"
#include "platform/platform.h"
#include "platform/progress.h"

namespace external {

struct merge_target {
    platform::file file;
    std::uint64_t offset = 0;      // where the merged bytes begin (at_offsets only)
    bool at_offsets = false;       // a regular file, written in regions; else written in sequence
    lines::line_starts* log = nullptr;  // logs the line starts written, for a run of a later merge
    bool drop_equal_keys = false;  // under a keyed order: of lines that compare equal only the first
    const lines::block_sink* sink = nullptr;  // when set, the merged bytes go to it (a run's blocks)
    // The runs are read this once: each slice's bytes of them go back to the file system as soon
    // as the slice has read them, a few MiB at a time, so that the target's pages take the place
    // of the runs' (on a disk they are never written back) instead of new memory.
    bool consume_runs = false;
};

enum class merge_result { ok, read_failed, damaged, write_failed, memory_failed };

// Merges every run of `runs` into one run in a file of its own, keeping of the lines that compare
// equal under the keyed order `by` only the first (a -u sort): the one run `runs` then holds, its size what
// was written, its line starts logged so that a later merge can slice it. Equal keys are met in
// run order, so the first is the first in input order.
merge_result merge_dropping_equal_keys(run_set& runs, temporary_folder& folder, const order::line_order& by,
                                       const merge_plan& plan, platform::worker_pool& workers);

// Merges runs [first, first + count) of `runs`, each sorted under `by`, into the target,
// with plan.threads workers. `count` may be anything from 1 to plan.fan_in. read_failed: a read
// of a run failed; damaged: a run came back other than it was written (a block's checksum, a
// file cut short); write_failed: the target refused a write.
merge_result merge_runs(const run_set& runs, std::size_t first, std::size_t count, const merge_target& into,
                        const order::line_order& by, const merge_plan& plan, platform::worker_pool& workers,
                        platform::step_progress* meter);

// Merges in passes until at most plan.fan_in runs are left: each pass merges groups of at most
// plan.fan_in neighbouring runs into a new storage file in `folder`, giving back each group's
// space in the old file once it is merged, so that the runs take at most their own size plus one
// group's. A pass makes as many groups as the passes after it can take (no more passes than groups
// of plan.fan_in would need), cut so that the largest is as small as can be: the last pass before
// the final merge leaves plan.fan_in runs of about equal size, not a few large ones and a small.
// A held run (held_lines.h) gets a group of its own where the passes allow every one that, and a
// held run alone in its group is carried over as it is: its line stays in the input.
merge_result reduce_runs(run_set& runs, temporary_folder& folder, const order::line_order& by, const merge_plan& plan,
                         platform::worker_pool& workers, platform::step_progress* meter);

}  // namespace external
