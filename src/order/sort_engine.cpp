#include "order/sort_engine.h"

#include <algorithm>

#include "order/rules.h"

namespace order {

void sort_lines(char** table, std::uint64_t count, unsigned sort_flags, unsigned max_threads) {
    (void)max_threads;
    if (count < 2) return;
    const comparison_rule rule = comparison_rules[sort_flags & 7];
    std::sort(table, table + count, [rule](char* const& a, char* const& b) { return rule(&a, &b) < 0; });
}

}  // namespace order
