#include "order/parallel_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "order/block_distribution.h"
#include "order/split_step.h"
#include "platform/progress.h"

namespace order::engine_parts {

namespace {

// Chunks for a parallel scan of `size` lines: a few per thread, so that all threads take part
// even in a range much smaller than the table.
std::size_t chunk_length_for(const parallel_sort& p, std::size_t size) {
    return std::max({p.limits.scan_chunk_length, size / (platform::units_per_thread * p.threads),
                     (size + most_scan_chunks - 1) / most_scan_chunks, std::size_t{1}});
}

template <typename Work>
void run_on_all(parallel_sort& p, std::size_t units, Work&& work) {
    platform::run_job(*p.workers, units, work, p.threads);
}

// Short lines to the back with all threads: each chunk is split in place, then the short lines
// standing before the final boundary trade places with the kept lines standing after it (there
// are as many of one as of the other). The trade moves pointers only, reading no line.
std::size_t partition_short_parallel(parallel_sort& p, char** lines, std::size_t count) {
    const std::size_t chunk = chunk_length_for(p, count);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    std::size_t* const chunk_kept = p.chunk_kept;
    const std::size_t first = p.keys.key_offset;
    run_on_all(p, chunks, [=](std::size_t unit, unsigned) {
        const std::size_t begin = unit * chunk;
        chunk_kept[unit] = partition_short(lines + begin, std::min(chunk, count - begin), first);
    });
    std::size_t kept = 0;
    for (std::size_t c = 0; c < chunks; ++c) kept += chunk_kept[c];
    // Chunk c holds kept lines in [c * chunk, c * chunk + chunk_kept[c]) and short ones after.
    std::size_t short_chunk = 0;
    std::size_t short_at = 0;
    std::size_t kept_chunk = kept / chunk;
    std::size_t kept_at = kept;
    for (;;) {
        while (short_chunk < chunks) {
            const std::size_t begin = short_chunk * chunk + chunk_kept[short_chunk];
            const std::size_t end = std::min(count, (short_chunk + 1) * chunk);
            short_at = std::max(short_at, begin);
            if (short_at < end) break;
            ++short_chunk;
        }
        if (short_chunk == chunks || short_at >= kept) break;
        while (kept_chunk < chunks) {
            const std::size_t end = kept_chunk * chunk + chunk_kept[kept_chunk];
            kept_at = std::max(kept_at, kept_chunk * chunk);
            if (kept_at < end) break;
            ++kept_chunk;
        }
        std::swap(lines[short_at++], lines[kept_at++]);
    }
    return kept;
}

// Common prefix check with all threads; returns the new depth.
template <bool fold>
std::size_t skip_common_prefix_parallel(parallel_sort& p, range_task t) {
    const std::size_t common = sampled_common_prefix<fold>(p.keys, t.begin, t.size, t.depth);
    if (common == 0) return t.depth;
    const std::size_t chunk = chunk_length_for(p, t.size);
    const std::size_t key_at = p.keys.key_offset + t.depth;
    const char* const reference = t.begin[0] + key_at;
    std::atomic<std::size_t> agreed{common};
    run_on_all(p, (t.size + chunk - 1) / chunk, [&](std::size_t unit, unsigned) {
        const std::size_t begin = unit * chunk;
        const std::size_t most = common_prefix_of_lines<fold>(t.begin + begin, std::min(chunk, t.size - begin), key_at,
                                                              reference, agreed.load(std::memory_order_relaxed));
        std::size_t seen = agreed.load(std::memory_order_relaxed);
        while (most < seen && !agreed.compare_exchange_weak(seen, most, std::memory_order_relaxed)) {
        }
    });
    return t.depth + agreed.load(std::memory_order_relaxed);
}

// Splits `t` by `digit` with all threads, one stripe each; the bounds end up in the leading
// thread's distribution. Returns as measure_buckets does.
template <typename Digit>
int split_parallel(parallel_sort& p, range_task t, const Digit& digit) {
    distribution& d = p.scratches[0].distribution.split;
    const unsigned stripes = static_cast<unsigned>(
        std::clamp<std::size_t>(t.size / std::max<std::size_t>(p.limits.min_stripe_length, 1), 1, p.threads));
    prepare_split(d, t.begin, t.size, stripes);
    for (unsigned s = 0; s < stripes; ++s) {
        d.buffers[s] = &p.scratches[s].distribution.buffer;
        d.counts[s] = &p.scratches[s].distribution.counts;
    }
    run_on_all(p, stripes,
               [&d, &digit](std::size_t stripe, unsigned) { gather_stripe(d, static_cast<unsigned>(stripe), digit); });
    const int sole = measure_buckets(d);
    if (sole >= 0) {
        run_on_all(p, stripes, [&d, sole](std::size_t stripe, unsigned) {
            restore_stripe(d, static_cast<unsigned>(stripe), static_cast<unsigned>(sole));
        });
        return sole;
    }
    run_on_all(p, bucket_count, [&d](std::size_t k, unsigned) { compact_bucket(d, static_cast<unsigned>(k)); });
    scratch* const scratches = p.scratches;
    run_on_all(p, p.threads, [&d, &digit, scratches](std::size_t, unsigned worker) {
        permute_blocks(d, scratches[worker].distribution.hand[0], scratches[worker].distribution.hand[1], digit);
    });
    run_on_all(p, bucket_count, [&d](std::size_t k, unsigned) { clean_up_bucket(d, static_cast<unsigned>(k)); });
    return -1;
}

template <bool fold>
void run_tasks(parallel_sort& p) {
    std::sort(p.tasks, p.tasks + p.task_count,
              [](const range_task& a, const range_task& b) { return a.size > b.size; });
    run_on_all(p, p.task_count,
               [&p](std::size_t unit, unsigned worker) { sort_range<fold>(p.keys, p.scratches[worker], p.tasks[unit]); });
    p.task_count = 0;
}

// A range still to sort: split further with all threads while it is large, else a task.
template <bool fold>
void add_range(parallel_sort& p, const range_task& t) {
    if (t.size > p.parallel_min) {
        p.big[p.big_count++] = t;
        return;
    }
    p.tasks[p.task_count++] = t;
    if (p.task_count == p.task_capacity) run_tasks<fold>(p);
}

// The shift of the first position digit of a range of equal keys, from its lowest and highest
// line address, with all threads; unknown_shift when the lines stand in address order already,
// or are all the same bytes (when lines end at their NUL), so that their order cannot show.
std::size_t first_shift_of(parallel_sort& p, range_task t) {
    const std::size_t chunk = chunk_length_for(p, t.size);
    std::atomic<std::uintptr_t> low{UINTPTR_MAX};
    std::atomic<std::uintptr_t> high{0};
    std::atomic<bool> ascending{true};
    std::atomic<bool> identical{p.keys.lines_end_at_nul};
    run_on_all(p, (t.size + chunk - 1) / chunk, [&](std::size_t unit, unsigned) {
        const std::size_t begin = unit * chunk;
        const std::size_t end = std::min(t.size, begin + chunk);
        // Each chunk also compares its first line with the one before it.
        std::uintptr_t chunk_low = UINTPTR_MAX;
        std::uintptr_t chunk_high = begin > 0 ? reinterpret_cast<std::uintptr_t>(t.begin[begin - 1]) : 0;
        bool in_order = true;
        for (std::size_t i = begin; i < end; ++i) {
            const auto at = reinterpret_cast<std::uintptr_t>(t.begin[i]);
            in_order = in_order && at >= chunk_high;
            chunk_low = std::min(chunk_low, at);
            chunk_high = std::max(chunk_high, at);
        }
        if (!in_order) ascending.store(false, std::memory_order_relaxed);
        if (identical.load(std::memory_order_relaxed)) {
            const char* first = t.begin[0];
            for (std::size_t i = begin; i < end; ++i) {
                if (i + platform::prefetch_distance < end) prefetch(t.begin[i + platform::prefetch_distance]);
                if (std::strcmp(first, t.begin[i]) != 0) {
                    identical.store(false, std::memory_order_relaxed);
                    break;
                }
            }
        }
        std::uintptr_t seen = low.load(std::memory_order_relaxed);
        while (chunk_low < seen && !low.compare_exchange_weak(seen, chunk_low, std::memory_order_relaxed)) {
        }
        seen = high.load(std::memory_order_relaxed);
        while (chunk_high > seen && !high.compare_exchange_weak(seen, chunk_high, std::memory_order_relaxed)) {
        }
    });
    return ascending.load() || identical.load() ? unknown_shift : first_position_shift(low.load(), high.load());
}

// The parallel lead's side of a split step: every piece of work with all threads, ranges to the
// big list or the task list.
template <bool fold>
struct shared_splitter {
    static constexpr bool largest_first = false;
    parallel_sort& p;

    std::size_t common_prefix(const range_task& t) const { return skip_common_prefix_parallel<fold>(p, t) - t.depth; }
    std::size_t position_shift(const range_task& t) const { return first_shift_of(p, t); }

    template <typename Digit>
    int split(const range_task& t, const Digit& digit) const {
        return split_parallel(p, t, digit);
    }

    const std::size_t* bounds() const { return p.scratches[0].distribution.split.bound; }
    void add(const range_task& t) const { add_range<fold>(p, t); }
    void done(std::size_t lines) const { platform::add_progress(p.scratches[0].meter, lines); }
};

}  // namespace

template <bool fold>
void sort_in_parallel(parallel_sort& p, char** lines, std::size_t count, bool column) {
    const std::size_t kept = column ? partition_short_parallel(p, lines, count) : count;
    p.big_count = 0;
    p.task_count = 0;
    shared_splitter<fold> splitter{p};
    hand_on(p.keys, splitter, range_task{lines, kept, 0, false});
    // Short lines all compare equal.
    if (p.keys.order_ties) hand_on(p.keys, splitter, tie_task(lines + kept, count - kept));
    while (p.big_count > 0) split_step<fold>(p.keys, splitter, p.big[--p.big_count]);
    run_tasks<fold>(p);
}

template void sort_in_parallel<false>(parallel_sort&, char**, std::size_t, bool);
template void sort_in_parallel<true>(parallel_sort&, char**, std::size_t, bool);

}  // namespace order::engine_parts
