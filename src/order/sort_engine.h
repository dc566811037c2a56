// The sort step: puts a table of line pointers in the order of one comparison rule.
// Takes the table, its length, sort_flags (0 to 7) and the pool whose threads it may use; reads
// first_column and key_length from rules.h. Guarantees: afterwards every neighbouring pair compares
// <= 0 under comparison_rules[sort_flags], and lines that compare equal stand in the order of
// their addresses, which for a table filled in file order is their input order: the result is
// the same whatever the number of threads. Only entries move; no line byte is written, and none
// past a line's NUL is used, though up to line_read_slack of them are read (keys and whole lines
// are compared 8 bytes at a time), so the lines' block must stay readable that far. Cannot fail: if threads cannot be had, the work is done on fewer of them, down to the
// caller's thread alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "order/engine_tunables.h"
#include "platform/progress.h"
#include "platform/workers.h"

namespace order {

// Sorts [table, table + count) in place, a most-significant-byte radix sort on the keys' bytes; a
// table in order or reverse order, nearly in order, or of a few stretches each nearly in order is
// settled or merged instead (presorted.h), to the same result.
// Working memory beyond the table is at most engine_base_bytes + engine_bytes_per_thread * threads,
// whatever the count;
// if even that cannot be had, the sort falls back to a comparison sort that needs none.
// `lines_hold_nul` false promises that no line holds a NUL before its end, so that lines equal under
// the whole-line exact rule are identical and their order need not be fixed. `limits` only changes
// how the work is cut up, never the result.
// `meter`, when given, counts the lines as they reach their final place.
void sort_lines(char** table, std::uint64_t count, unsigned sort_flags, platform::worker_pool& workers,
                bool lines_hold_nul = true, const engine_limits& limits = default_limits,
                platform::step_progress* meter = nullptr);

}  // namespace order
