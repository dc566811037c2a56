// Lines whose sort prefixes tie, under a locale's collation, put in GNU sort's order. glibc's
// strxfrm images do not always order strings as its strcoll does, and GNU sort compares with
// strcoll: a chunk's entries hold only the primary weights (where the two agree), and each run
// of lines whose weights are equal is ordered here by strcoll, ties in input order. The same
// comparison checks a chunk's order for -c and -C. Each is given the key options it orders by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lines/line_store.h"
#include "order/engine_tunables.h"
#include "keys/key_options.h"
#include "keys/keyed_sort.h"

namespace keys {

// The lines store.line_table[begin, end), whose sort prefixes are equal, by strcoll (keys, then
// the whole line but for -s and -u), ties in input order.
void order_collated_run(const key_options& options, const lines::line_store& store, std::uint64_t begin,
                        std::uint64_t end);

// The same for a long run, whose prefixes from part `first_part` on are equal, on every worker.
// Where the part the prefixes ended on holds the same bytes in every line (a key empty or the
// same in most lines), strcoll would find them all equal there: the engine sorts them on the
// parts after it instead of comparing them pair by pair.
void order_long_collated_run(const key_options& options, const lines::line_store& store, std::uint64_t begin,
                             std::uint64_t end, std::size_t first_part, const order::engine_limits& limits);

// With -u: each line that follows one of equal sort prefix starts a run of its own
// (first_of_run[k] set) where its keys collate apart from that line's.
void mark_collated_keys(const key_options& options, const lines::line_store& store, unsigned char* first_of_run,
                        std::uint64_t count);

}  // namespace keys
