// Recognises a table that is already in order, or in reverse order, or nearly in order, under a
// rule, so that the sort can finish in one linear pass: log files and the output of an earlier
// sort often arrive that way. The check reads neighbouring lines only (in file order: nearly sequential memory) and
// stops at the first pair out of order, so on other input it costs next to nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "order/rules.h"
#include "platform/workers.h"

namespace order {

enum class presorted_kind { none, in_order, in_reverse_order };

// Looks at [table, table + count): in_order when every neighbouring pair compares < 0 under
// `rule`, or 0 with the first line at the lower address; else in_reverse_order when every pair
// compares >= 0; none otherwise.
// Uses the pool's threads for large tables.
presorted_kind find_presorted(char* const* table, std::uint64_t count, comparison_rule rule,
                              platform::worker_pool& workers);

// Lines at most this many places from where they belong are settled by insertion.
inline constexpr std::uint64_t most_displacement = 16;

// Logs written by several writers at once come nearly in order: each line a few places late at
// most. Sorts [table, table + count) by `rule`, equal lines by address, where the lines stand at
// most most_displacement places from their places (a little more across the seams between the
// workers' stretches) and move about two places each at most in all: true once sorted so; false
// as soon as a line would move further, leaving the table some order of the same lines for a
// full sort. Costs a pair's comparison a line where it applies, and
// on other input gives up within the first lines of each stretch.
bool settle_nearly_in_order(char** table, std::uint64_t count, comparison_rule rule, platform::worker_pool& workers);

// Logs rotated and joined, or logs of several hosts one after another, are a few stretches each
// nearly in order. Sorts [table, table + count) by `rule`, equal lines by address, where a few
// thousand pairs of lines far apart show at most a few stretches, some of them perhaps in reverse
// order (an ascending file followed by a descending one), which are turned around first, their
// equal runs back in address order: each stretch is settled by
// insertion on every worker (a line more than most_displacement places from its place begins a
// stretch of its own), and the stretches, at most most_merged_stretches of them, are merged
// (order/multiway_merge.h) on every worker into a second table of `count` entries, which must
// fit `most_spare_bytes`: true once sorted so. False when the table is not made so or the second table cannot be had, leaving
// some order of the same lines for a full sort.
inline constexpr std::size_t most_merged_stretches = 64;
bool merge_nearly_ordered_stretches(char** table, std::uint64_t count, comparison_rule rule, platform::worker_pool& workers,
                                    std::uint64_t most_spare_bytes);

// Reverses [table, table + count) in place.
void reverse_table(char** table, std::uint64_t count, platform::worker_pool& workers);

// Puts every run of neighbours that compare equal under `rule` in the order of their addresses:
// after reverse_table on a table in reverse order, whose equal runs then stand back to front.
void reverse_equal_runs(char** table, std::uint64_t count, comparison_rule rule, platform::worker_pool& workers);

}  // namespace order
