#include "order/sort_range.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace order::engine_parts {

template <bool fold>
void sort_range(const key_spec& e, scratch& s, range_task whole) {
    std::size_t pending = 0;
    s.stack[pending++] = whole;
    while (pending > 0) {
        range_task t = s.stack[--pending];
        if (t.size < 2 || t.depth >= e.limit) continue;
        if (t.size <= s.small_limit) {
            sort_small<fold>(e, s.cached, t.begin, t.size, t.depth);
            continue;
        }
        std::size_t common = sampled_common_prefix<fold>(e, t.begin, t.size, t.depth);
        if (common > 0) {
            const std::size_t key_at = e.key_offset + t.depth;
            common = common_prefix_of_lines<fold>(t.begin, t.size, key_at, t.begin[0] + key_at, common);
            t.depth += common;
            if (t.depth >= e.limit) continue;
        }
        const int sole = split_alone<fold>(s.distribution, t.begin, t.size, e.key_offset + t.depth);
        // After the prefix skip the keys differ at t.depth or have all ended there: one bucket
        // can hold every line only if it is bucket 0, and then they are all equal.
        assert(sole <= 0);
        if (sole >= 0) continue;
        ++t.depth;
        if (t.depth >= e.limit) continue;
        // The largest bucket goes on the stack first, so it is taken up last: see
        // range_stack_capacity for why that bounds the stack.
        const distribution& d = s.distribution.split;
        unsigned largest = 1;
        for (unsigned k = 2; k < bucket_count; ++k) {
            if (d.bound[k + 1] - d.bound[k] > d.bound[largest + 1] - d.bound[largest]) largest = k;
        }
        s.stack[pending++] = range_task{t.begin + d.bound[largest], d.bound[largest + 1] - d.bound[largest], t.depth};
        for (unsigned k = 1; k < bucket_count; ++k) {
            const std::size_t size = d.bound[k + 1] - d.bound[k];
            if (k != largest && size >= 2) s.stack[pending++] = range_task{t.begin + d.bound[k], size, t.depth};
        }
    }
}

template void sort_range<false>(const key_spec&, scratch&, range_task);
template void sort_range<true>(const key_spec&, scratch&, range_task);

bool is_short(const char* line, std::size_t first) { return std::memchr(line, 0, first) != nullptr; }

// Moves the short lines of [lines, lines + count) behind the others; returns how many are not short.
std::size_t partition_short(char** lines, std::size_t count, std::size_t first) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + platform::prefetch_distance < count) prefetch(lines[i + platform::prefetch_distance]);
        if (!is_short(lines[i], first)) std::swap(lines[kept++], lines[i]);
    }
    return kept;
}

}  // namespace order::engine_parts
