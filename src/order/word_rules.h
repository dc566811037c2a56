// The eight comparison rules of rules.h read eight key bytes at a time: for the steps that compare
// whole lines of the sort's own table (the checks and merges of presorted.h), where lines that
// share long heads (time stamps, paths) would cost a branch a byte. Each gives the sign its rule
// gives for every pair of lines. Reads 8 bytes at a time, up to 7 past a key's NUL: only for
// lines whose block stays readable line_read_slack bytes past every NUL, as the sort's table is
// (sort_engine.h). Pure: no I/O, no allocation.
#pragma once

#include "order/rules.h"

namespace order {

// Indexed by sort_flags (0 to 7), as comparison_rules.
extern const comparison_rule word_rules[8];

}  // namespace order
