// Writing a line store's table out: every line in table order, each followed by CR LF, through
// the ordered block writer, on every worker for a large table. Reports failure by result.
#pragma once

#include <cstdint>

#include "lines/block_writer.h"
#include "lines/line_store.h"
#include "platform/platform.h"

namespace lines {

// Writes line_table[0, line_count) into `output`, output_size(store) bytes in all: at `offset`
// on when `at_offsets` (a regular file, whose room the caller has seen to), else in sequence at
// its position (a pipe, a device, standard output). Logs line starts into `log` when it is set
// (a run's index). Reserves, cuts and closes nothing. Fails on any write error (the output then
// holds an unknown part of the lines) or, with a log, for lack of memory to begin it; a log short
// of room is marked so (see line_starts).
// With a sink, the bytes go to it instead (see block_sink), at offsets from `offset` as well.
bool write_lines(const line_store& store, platform::file output, bool at_offsets, std::uint64_t offset = 0,
                 line_starts* log = nullptr, const block_sink* sink = nullptr);

}  // namespace lines
