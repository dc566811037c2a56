// Lines held by their place in the input: a line longer than a chunk of a regular input that stays
// locked is not read into memory and written into a run, but found in the input (its length and
// a checksum of its content, read in pieces), kept as a run of its own by its place (runs.h), and
// copied from the input again, checked, where the merge puts it out. Two held lines whose heads
// do not settle their order are compared by reading both from the input. The input must stay as
// it was read: a change of its size or time of change, or of a held line's bytes, is a damaged
// run, never other lines. Nothing prints.
#pragma once

#include <cstdint>

#include "external/run_reading.h"
#include "external/runs.h"
#include "lines/block_writer.h"
#include "lines/input.h"
#include "lines/line_format.h"
#include "platform/platform.h"

namespace external {

struct found_line {
    std::uint64_t length = 0;     // content bytes, the line end not counted
    std::uint64_t end_bytes = 0;  // of its line end in the input: none where the input ends first
    std::uint64_t check = 0;      // XXH3 of its content
};

// Reads the line of `input` (of `size` bytes) that begins at `place`, in pieces of at most
// `scratch_bytes` into `scratch`, to its end in `format` or the input's, summing its content.
read_status find_held_line(platform::file input, std::uint64_t size, const lines::line_format& format,
                           std::uint64_t place, char* scratch, std::uint64_t scratch_bytes, found_line* found);

// Readies `held` for lines held in `in` under the rule of `sort_flags`: only a sized, locked
// input whose stamp can be taken (the merge reads it again, and finds it as it was), which then
// keeps its lock until it is closed. False, with nothing changed, for any other.
bool start_holding(lines::input& in, unsigned sort_flags, held_input& held);

// The line `store` begins, longer than the chunk it was read into, made a held run of `runs`: read
// on from `in` to its end in `format` through the store's buffer (summed, never kept), the input
// passed beyond it, its first `head_bytes` kept as the run's head. The store then holds nothing.
// *passed: the line's bytes with its end. A failed read (read_failed, damaged) leaves the reason
// in *error.
read_status hold_first_line(lines::input& in, lines::line_store& store, const lines::line_format& format,
                            std::uint64_t head_bytes, run_set& runs, std::uint64_t* passed, int* error);

// Puts the cursor's held line out through `out`, its bytes read from the input in pieces of the
// unit's block and checked against the sum taken when it was found. False when it could not be:
// *status is then damaged for bytes that are not what was read, read_failed for an input that
// cannot be read, and ok for a write that failed (the job tells).
bool put_held_line(lines::unit_output& out, const cursor& c, read_status* status);

// Two held lines compared under the merge's rule as wholes, read from the input: for lines whose
// heads both leave their keys unsettled (cursor::head_decides false) and compare equal. A read
// that fails leaves them equal; their copy then fails the same way.
int compare_held_lines(const cursor& a, const cursor& b);

}  // namespace external
