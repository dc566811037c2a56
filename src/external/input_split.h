// Cutting the inputs of a merge (external/input_merge.h) into slices that workers merge on their
// own: lines sampled at even offsets of every input give splitters, and each splitter is found in
// every input by a binary search over byte offsets, each probe reading the first line that begins
// at or after its offset. The search and its rule for equal lines are the shared ones of
// order/multiway_merge.h: a line goes before a splitter when it is less, or equal and its input
// earlier or its place in the same input earlier, so that the slices keep the one merge's order;
// under -u no equal line goes before, so that all lines of one key fall in one slice, where the
// merge drops them. The slices are only right for sorted inputs, which the merge checks as it
// reads them. Reports failure by result; nothing prints.
#pragma once

#include "external/input_merge.h"

namespace external {

// Sets merge.slices and merge.bounds for the sources merge.sources[0, count): one slice (no
// bounds) where one thread or the size gives no room for more. `fitting_blocks`: slices whose
// output fits a worker's output block, for a merge whose slices' places in the output are not
// known ahead (a stream, or -u), where a worker gathers a whole slice before it waits for its
// turn; otherwise a few per thread, each written at its place as it goes.
input_merge_result cut_into_slices(input_merge& merge, bool fitting_blocks);

}  // namespace external
