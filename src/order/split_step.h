// Internal header of the sort engine: the one split of a range too large to finish at once, which
// the one-thread sort (sort_range) and the parallel lead (parallel_sort) share. What differs
// between them is only how each piece of work is done (alone, or with every thread) and where the
// resulting ranges go (the thread's own stack, or the shared task list); a Splitter provides that:
//   std::size_t common_prefix(const range_task& t)     bytes all keys share from t.depth on
//   std::size_t position_shift(const range_task& t)    shift of the first address digit of a tie
//                                                      range, unknown_shift when already settled
//   int split(const range_task& t, const Digit& d)     a block distribution of t by d; returns
//                                                      as measure_buckets, bounds in bounds()
//   const std::size_t* bounds()                        of the split just made
//   void add(const range_task& t)                      a range still to be sorted (size >= 2)
//   void done(std::size_t lines)                       lines now in their final place
//   static constexpr bool largest_first                hand on the largest bucket first
#pragma once

#include <cstring>

#include "order/engine_internal.h"

namespace order::engine_parts {

// Hands on a range left by a split: too small to need work, a tie (key bytes equal up to the
// limit), or a range still to sort.
template <typename Splitter>
void hand_on(const key_layout& keys, Splitter& s, range_task t) {
    if (t.size < 2) {
        s.done(t.size);
        return;
    }
    if (!t.by_position && t.depth >= keys.limit) {
        if (!keys.order_ties) {
            s.done(t.size);
            return;
        }
        t = tie_task(t.begin, t.size);
    }
    s.add(t);
}

// Hands on the `count` buckets of the split just made, bucket k as task_of(k, begin, size); the
// largest first where the splitter asks for it (a stack that takes it up last stays shallow).
// The bounds are copied first: handing on may run tasks that reuse the split's state.
template <typename Splitter, typename TaskOf>
void hand_on_buckets(const key_layout& keys, Splitter& s, char** lines, unsigned count, TaskOf task_of) {
    std::size_t bound[bucket_count + 1];
    std::memcpy(bound, s.bounds(), (count + 1) * sizeof(std::size_t));
    auto bucket = [&](unsigned k) { hand_on(keys, s, task_of(k, lines + bound[k], bound[k + 1] - bound[k])); };
    unsigned largest = 0;
    if constexpr (Splitter::largest_first) {
        for (unsigned k = 1; k < count; ++k) {
            if (bound[k + 1] - bound[k] > bound[largest + 1] - bound[largest]) largest = k;
        }
        bucket(largest);
    }
    for (unsigned k = 0; k < count; ++k) {
        if (!Splitter::largest_first || k != largest) bucket(k);
    }
}

// One split step of `t` (at least 2 lines, too many for the cached sort).
template <bool fold, typename Splitter>
void split_step(const key_layout& keys, Splitter& s, range_task t) {
    if (t.by_position) {
        // A range of equal keys, put in address order one address digit at a time.
        if (t.depth == unknown_shift) {
            t.depth = s.position_shift(t);
            if (t.depth == unknown_shift) {
                s.done(t.size);
                return;
            }
        }
        const std::size_t shift = t.depth;
        const int sole = s.split(t, position_digit{static_cast<unsigned>(shift)});
        if (shift == 0) {
            s.done(t.size);
            return;
        }
        const std::size_t next = next_position_shift(shift);
        if (sole >= 0) {
            hand_on(keys, s, range_task{t.begin, t.size, next, true});
            return;
        }
        hand_on_buckets(keys, s, t.begin, bucket_count,
                        [next](unsigned, char** begin, std::size_t size) { return range_task{begin, size, next, true}; });
        return;
    }
    t.depth += s.common_prefix(t);
    if (t.depth >= keys.limit) {
        hand_on(keys, s, t);
        return;
    }
    const std::size_t depth = t.depth;
    const std::size_t key_at = keys.key_offset + depth;
    const char* holder = nullptr;
    const std::size_t head = majority_head<fold>(keys, t.begin, t.size, depth, least_majority_head, &holder);
    if (head > 0) {
        // Most keys share a long head with the holder: each key is split off where it parts
        // from the holder, all of the head (and more, up to the reach) in one pass.
        const char* reference = holder + key_at;
        const std::size_t reach = std::min(keys.limit - depth, relative_reach);
        // Keys that agree with the reference to its end are equal: a tie.
        const std::size_t middle = common_prefix<fold>(reference, reference, reach) < reach ? keys.limit - depth : reach;
        s.split(t, relative_digit<fold>{key_at, reference, reach});
        hand_on_buckets(keys, s, t.begin, bucket_count, [depth, middle](unsigned k, char** begin, std::size_t size) {
            return range_task{begin, size, depth + relative_digit_depth(k, middle), false};
        });
        return;
    }
    // After the prefix skip the keys differ at this byte or have all ended there: one bucket can
    // hold every line only if it is bucket 0, and then they are all equal.
    if (s.split(t, key_digit<fold>{key_at}) >= 0) {
        hand_on(keys, s, range_task{t.begin, t.size, keys.limit, false});
        return;
    }
    // Bucket 0 holds the keys that ended at this byte: all equal, a tie.
    hand_on_buckets(keys, s, t.begin, bucket_count, [depth, &keys](unsigned k, char** begin, std::size_t size) {
        return range_task{begin, size, k == 0 ? keys.limit : depth + 1, false};
    });
}

}  // namespace order::engine_parts
