// The sort engine's driver: settles tables that are already in order, sizes the working memory
// to its budget, and hands the table to the one-thread or the parallel radix sort.
#include "order/sort_engine.h"

#include <algorithm>
#include <new>

#include "order/engine_internal.h"
#include "order/parallel_sort.h"
#include "order/presorted.h"
#include "order/rules.h"
#include "order/sort_range.h"
#include "order/word_rules.h"
#include "platform/platform.h"

namespace order {

using namespace engine_parts;

namespace {

// A comparison sort with the rule, equal keys in the order of their addresses.
void sort_by_rule(char** table, std::size_t count, unsigned sort_flags) {
    const comparison_rule rule = comparison_rules[sort_flags];
    std::sort(table, table + count, [rule](char* const& a, char* const& b) {
        const int sign = rule(&a, &b);
        return sign < 0 || (sign == 0 && a < b);
    });
}

std::size_t whole_cache_lines(std::size_t bytes) {
    return (bytes + platform::cache_line_bytes - 1) / platform::cache_line_bytes * platform::cache_line_bytes;
}

// Bytes of cached-key space for one thread sorting ranges of up to `small_limit` lines.
std::size_t cached_space_bytes(std::size_t small_limit) {
    return whole_cache_lines((small_limit + key_slack) * sizeof(cached_key)) +
           whole_cache_lines((small_limit / 2 + 1) * sizeof(std::uint32_t));
}

// The radix sort with `threads` threads, in an arena sized to the working-memory budget and at
// most `most_cached` cached keys a thread. False, with the table untouched, when the arena cannot
// be had or would pass the limits' cap.
bool radix_sort(char** table, std::size_t count, bool fold, bool column, const key_layout& keys, unsigned threads,
                std::size_t most_cached, platform::worker_pool& workers, const engine_limits& limits,
                platform::step_progress* meter) {
    // One block holds everything; each part starts on a cache line, as the bucket cursors require.
    const std::size_t control_bytes = threads > 1 ? whole_cache_lines(sizeof(parallel_sort)) : 0;
    const std::size_t scratch_bytes = threads * whole_cache_lines(sizeof(scratch));
    const std::size_t task_capacity = std::max<std::size_t>(limits.task_list_length, 1);
    const std::size_t task_bytes = threads > 1 ? whole_cache_lines(task_capacity * sizeof(range_task)) : 0;
    const std::size_t fixed_bytes = control_bytes + scratch_bytes + task_bytes;
    const std::size_t budget = engine_working_bytes(threads);
    std::size_t small_limit = std::max<std::size_t>(std::min(limits.most_cached_sort, most_cached), 2);
    while (small_limit > least_cached_sort && fixed_bytes + threads * cached_space_bytes(small_limit) > budget) {
        small_limit /= 2;
    }
    small_limit = std::min(small_limit, count);
    const std::size_t arena_bytes = fixed_bytes + threads * cached_space_bytes(small_limit);
    if (arena_bytes > limits.most_working_bytes) return false;
    void* arena = platform::allocate_block(arena_bytes);
    if (arena == nullptr) return false;
    auto* bytes = static_cast<unsigned char*>(arena);
    auto* scratches = reinterpret_cast<scratch*>(bytes + control_bytes);
    unsigned char* key_space = bytes + fixed_bytes;
    for (unsigned t = 0; t < threads; ++t) {
        scratch& s = *new (&scratches[t]) scratch;
        s.cached.keys = reinterpret_cast<cached_key*>(key_space);
        s.cached.spans = reinterpret_cast<std::uint32_t*>(
            key_space + whole_cache_lines((small_limit + key_slack) * sizeof(cached_key)));
        s.small_limit = small_limit;
        s.meter = meter;
        key_space += cached_space_bytes(small_limit);
    }

    if (threads == 1) {
        const std::size_t kept = column ? partition_short(table, count, keys.key_offset) : count;
        const range_task whole{table, kept, 0, false};
        if (fold) {
            sort_range<true>(keys, scratches[0], whole);
        } else {
            sort_range<false>(keys, scratches[0], whole);
        }
        // Short lines all compare equal.
        if (keys.order_ties) sort_range<false>(keys, scratches[0], tie_task(table + kept, count - kept));
    } else {
        parallel_sort& p = *new (bytes) parallel_sort{};
        p.keys = keys;
        p.limits = limits;
        p.workers = &workers;
        p.threads = threads;
        p.parallel_min = std::max(limits.parallel_range_floor, count / (parallel_split_factor * threads));
        p.scratches = scratches;
        p.tasks = reinterpret_cast<range_task*>(bytes + control_bytes + scratch_bytes);
        p.task_capacity = task_capacity;
        if (fold) {
            sort_in_parallel<true>(p, table, count, column);
        } else {
            sort_in_parallel<false>(p, table, count, column);
        }
        p.~parallel_sort();
    }
    for (unsigned t = 0; t < threads; ++t) scratches[t].~scratch();
    platform::free_block(arena, arena_bytes);
    return true;
}

}  // namespace

void sort_lines(char** table, std::uint64_t count64, unsigned sort_flags, platform::worker_pool& workers,
                bool lines_hold_nul, const engine_limits& limits, platform::step_progress* meter) {
    if (count64 < 2) return;
    const auto count = static_cast<std::size_t>(count64);
    sort_flags &= 7;
    // Tables this small are done before the engine's arena would even be set up.
    if (count < comparison_sort_below) {
        sort_by_rule(table, count, sort_flags);
        return;
    }
    // Logs and the output of an earlier sort arrive in order: one linear pass settles them. On
    // other input the check stops at the first pair out of order in both directions.
    // Under the whole-line exact rule equal keys belong to identical lines, unless a NUL ends a
    // key early: only then can their order show.
    const bool order_ties = sort_flags != 0 || lines_hold_nul;
    // The table's lines keep the read slack, so the checks and merges compare 8 bytes at a time.
    const comparison_rule rule = word_rules[sort_flags];
    switch (find_presorted(table, count64, rule, workers)) {
        case presorted_kind::in_order: return;
        case presorted_kind::in_reverse_order:
            reverse_table(table, count64, workers);
            if (order_ties) reverse_equal_runs(table, count64, rule, workers);
            return;
        case presorted_kind::none:
            // Only a table that sorts whole by ties of address comes out as the radix sort's
            // would; a partial try leaves some order of the same lines, which the sort takes.
            if (settle_nearly_in_order(table, count64, rule, workers)) return;
            // The second table the stretches are merged into is paid from the engine's own
            // working memory, which it does not need then.
            if (merge_nearly_ordered_stretches(
                    table, count64, rule, workers,
                    std::min<std::uint64_t>(limits.most_working_bytes, engine_working_bytes(platform::worker_count(workers))))) {
                return;
            }
            break;
    }
    const bool fold = (sort_flags & SORT_IGNORE_CASE) != 0;
    const bool column = (sort_flags & SORT_FIRST_COLUMN) != 0;
    const bool limited = (sort_flags & SORT_KEY_LENGTH) != 0;
    const key_layout keys{column ? first_column : 0, limited ? key_length : SIZE_MAX, order_ties, !lines_hold_nul};

    // Short of memory, the sort first makes do with fewer cached keys, then with fewer threads
    // (on one, the helpers' stacks are given back too), and falls back to a comparison sort only
    // when not even one thread's working space can be had: each step down costs far less speed
    // than giving up the radix passes.
    unsigned threads = platform::worker_count(workers);
    if (count < limits.single_thread_below) threads = 1;
    for (;;) {
        for (std::size_t most_cached = SIZE_MAX;; most_cached = least_cached_sort) {
            if (radix_sort(table, count, fold, column, keys, threads, most_cached, workers, limits, meter)) return;
            if (most_cached == least_cached_sort) break;
        }
        if (threads == 1) {
            if (!platform::release_helpers(workers)) break;
            continue;
        }
        threads = threads / 2;
    }
    sort_by_rule(table, count, sort_flags);
}

}  // namespace order

