// One pass of a merge of inputs (external/input_merge.h) over a group of its sources, cut into
// slices at given bounds: every worker takes slices in turn, walks each source's lines of the
// slice through a cursor of its own, and puts out the least current line through the shared loser
// tree (order/multiway_merge.h), equal lines the earlier source's first, and under -u a line only
// where it differs from the last one put out. Where asked, a worker checks as it goes that every
// source's lines come in order, up to the first line past its slice, and the pass then ends on the
// first disorder. The output goes into a block job (at the slices' places or in sequence), or
// nowhere, when the pass only counts the bytes a merge would write. Memory is a block per source
// and an output block per worker. Reports failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "external/input_merge.h"
#include "platform/platform.h"

namespace external {

enum class slice_result { ok, disorder, read_failed, memory_failed, write_failed };

struct pass_outcome {
    slice_result result = slice_result::ok;
    std::size_t failed_source = 0;  // read_failed: the source, and the error number of its read
    int error = 0;
    std::uint64_t bytes = 0;        // the bytes the pass put out (or would have)
};

// Merges `count` sources cut into `slices` at `bounds` ((slices + 1) x count offsets: where slice
// s begins in source r) on up to `threads` workers of merge.workers: into `target` (from `offset`,
// at offsets or in sequence) or, with no target, only counting the bytes. `checks_order`: the
// sources' order is checked, and a disorder ends the pass.
pass_outcome run_pass(const input_merge& merge, const merge_source* sources, std::size_t count, std::size_t slices,
                      const std::uint64_t* bounds, unsigned threads, bool checks_order, const platform::file* target,
                      bool at_offsets, std::uint64_t offset);

}  // namespace external
