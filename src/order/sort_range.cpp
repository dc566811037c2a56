#include "order/sort_range.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "platform/progress.h"

namespace order::engine_parts {

namespace {

// Pushes the buckets of the split just made in `d`, the largest first, so that it is taken up
// last: see range_stack_capacity for why that bounds the stack. `task_of` makes the task for a
// bucket's lines, or one of size 0 for a bucket that needs no more work.
template <typename Task>
void push_buckets(scratch& s, std::size_t& pending, char** lines, const distribution& d, Task task_of) {
    unsigned largest = 0;
    for (unsigned k = 1; k < bucket_count; ++k) {
        if (d.bound[k + 1] - d.bound[k] > d.bound[largest + 1] - d.bound[largest]) largest = k;
    }
    auto push = [&](unsigned k) {
        const range_task t = task_of(k, lines + d.bound[k], d.bound[k + 1] - d.bound[k]);
        if (t.size >= 2) s.stack[pending++] = t;
    };
    push(largest);
    for (unsigned k = 0; k < bucket_count; ++k) {
        if (k != largest) push(k);
    }
}

// One step of the position phase on a range too large for the cached sort.
void split_by_position(scratch& s, std::size_t& pending, range_task t) {
    if (t.depth == unknown_shift) {
        std::uintptr_t low = UINTPTR_MAX;
        std::uintptr_t high = 0;
        bool ascending = true;
        for (std::size_t i = 0; i < t.size; ++i) {
            const auto at = reinterpret_cast<std::uintptr_t>(t.begin[i]);
            ascending = ascending && at >= high;
            low = std::min(low, at);
            high = std::max(high, at);
        }
        if (ascending) {
            platform::add_progress(t.size);
            return;
        }
        t.depth = first_position_shift(low, high);
    }
    const std::size_t shift = t.depth;
    const int sole = split_alone(s.distribution, t.begin, t.size, position_digit{static_cast<unsigned>(shift)});
    if (shift == 0) {
        platform::add_progress(t.size);
        return;
    }
    const std::size_t next = next_position_shift(shift);
    if (sole >= 0) {
        s.stack[pending++] = range_task{t.begin, t.size, next, true};
        return;
    }
    push_buckets(s, pending, t.begin, s.distribution.split,
                 [next](unsigned, char** begin, std::size_t size) { return range_task{begin, size, next, true}; });
}

}  // namespace

template <bool fold>
void sort_range(const key_layout& e, scratch& s, range_task whole) {
    std::size_t pending = 0;
    s.stack[pending++] = whole;
    // A range whose keys are all equal is put in input order, or needs nothing more.
    auto settle_tie = [&](range_task t) {
        if (e.order_ties && t.size >= 2) {
            s.stack[pending++] = tie_task(t.begin, t.size);
        } else {
            platform::add_progress(t.size);
        }
    };
    while (pending > 0) {
        range_task t = s.stack[--pending];
        if (t.size < 2) {
            platform::add_progress(t.size);
            continue;
        }
        if (t.by_position) {
            if (t.depth == unknown_shift && lines_identical(e, [&t](std::size_t i) { return t.begin[i]; }, t.size)) {
                platform::add_progress(t.size);
                continue;
            }
            if (t.size <= s.small_limit) {
                sort_small_by_position(s.cached, t.begin, t.size);
                platform::add_progress(t.size);
            } else {
                split_by_position(s, pending, t);
            }
            continue;
        }
        if (t.depth >= e.limit) {
            settle_tie(t);
            continue;
        }
        if (t.size <= s.small_limit) {
            sort_small<fold>(e, s.cached, t.begin, t.size, t.depth);
            platform::add_progress(t.size);
            continue;
        }
        std::size_t common = sampled_common_prefix<fold>(e, t.begin, t.size, t.depth);
        if (common > 0) {
            const std::size_t key_at = e.key_offset + t.depth;
            common = common_prefix_of_lines<fold>(t.begin, t.size, key_at, t.begin[0] + key_at, common);
            t.depth += common;
            if (t.depth >= e.limit) {
                settle_tie(t);
                continue;
            }
        }
        const std::size_t key_at = e.key_offset + t.depth;
        const char* holder = nullptr;
        const std::size_t head = majority_head<fold>(e, t.begin, t.size, t.depth, least_majority_head, &holder);
        if (head > 0) {
            split_alone(s.distribution, t.begin, t.size, head_digit<fold>{key_at, holder + key_at, head});
            const std::size_t depth = t.depth;
            push_buckets(s, pending, t.begin, s.distribution.split, [&](unsigned k, char** begin, std::size_t size) {
                return range_task{begin, size, k == 1 ? depth + head : depth, false};
            });
            continue;
        }
        const int sole = split_alone(s.distribution, t.begin, t.size, key_digit<fold>{key_at});
        // After the prefix skip the keys differ at t.depth or have all ended there: one bucket
        // can hold every line only if it is bucket 0, and then they are all equal.
        assert(sole <= 0);
        if (sole >= 0) {
            settle_tie(t);
            continue;
        }
        const std::size_t depth = t.depth + 1;
        const bool limit_reached = depth >= e.limit;
        const bool order_ties = e.order_ties;
        push_buckets(s, pending, t.begin, s.distribution.split, [&](unsigned k, char** begin, std::size_t size) {
            // Bucket 0 holds keys that ended at this byte: all equal.
            if (k == 0 || limit_reached) return order_ties ? tie_task(begin, size) : range_task{begin, 0, 0, false};
            return range_task{begin, size, depth, false};
        });
    }
}

template void sort_range<false>(const key_layout&, scratch&, range_task);
template void sort_range<true>(const key_layout&, scratch&, range_task);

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
