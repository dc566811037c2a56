#include "order/presorted.h"

#include <algorithm>
#include <atomic>

#include "platform/platform.h"

namespace order {

namespace {

// Below this many entries the check runs on the caller's thread alone.
constexpr std::uint64_t parallel_check_threshold = std::uint64_t{1} << 16;
// Entries a worker checks between looks at whether another worker has already found disorder.
constexpr std::uint64_t entries_between_looks = 1024;
// Chunks per worker, so a slow core does not hold up the rest.
constexpr std::uint64_t chunks_per_worker = 4;

struct check_job {
    char* const* table;
    std::uint64_t count;
    comparison_rule rule;
    std::uint64_t chunk;
    std::uint64_t chunks;
    std::atomic<std::uint64_t> next_chunk{0};
    // Each direction is given up as soon as one pair contradicts it.
    std::atomic<bool> may_be_in_order{true};
    std::atomic<bool> may_be_reversed{true};
};

void check_chunks(void* context, unsigned) {
    auto& job = *static_cast<check_job*>(context);
    for (std::uint64_t index; (index = job.next_chunk.fetch_add(1)) < job.chunks;) {
        const std::uint64_t first = index * job.chunk;
        // Pairs (k, k + 1) for k in [first, last); the last chunk stops one short of the end.
        const std::uint64_t last = std::min(first + job.chunk, job.count - 1);
        bool in_order = job.may_be_in_order.load(std::memory_order_relaxed);
        bool reversed = job.may_be_reversed.load(std::memory_order_relaxed);
        for (std::uint64_t k = first; k < last && (in_order || reversed);) {
            const std::uint64_t stop = std::min(last, k + entries_between_looks);
            for (; k < stop; ++k) {
                const int sign = job.rule(&job.table[k], &job.table[k + 1]);
                if (sign > 0) in_order = false;
                if (sign < 0) reversed = false;
            }
            in_order = in_order && job.may_be_in_order.load(std::memory_order_relaxed);
            reversed = reversed && job.may_be_reversed.load(std::memory_order_relaxed);
        }
        if (!in_order) job.may_be_in_order.store(false, std::memory_order_relaxed);
        if (!reversed) job.may_be_reversed.store(false, std::memory_order_relaxed);
        if (!in_order && !reversed) return;
    }
}

struct reverse_job {
    char** table;
    std::uint64_t count;
    std::uint64_t chunk;
    std::uint64_t chunks;
    std::atomic<std::uint64_t> next_chunk{0};
};

void reverse_chunks(void* context, unsigned) {
    auto& job = *static_cast<reverse_job*>(context);
    const std::uint64_t half = job.count / 2;
    for (std::uint64_t index; (index = job.next_chunk.fetch_add(1)) < job.chunks;) {
        const std::uint64_t first = index * job.chunk;
        const std::uint64_t last = std::min(first + job.chunk, half);
        for (std::uint64_t k = first; k < last; ++k) std::swap(job.table[k], job.table[job.count - 1 - k]);
    }
}

unsigned workers_for(std::uint64_t count, unsigned max_threads) {
    return count < parallel_check_threshold || max_threads == 0 ? 1 : max_threads;
}

}  // namespace

presorted_kind find_presorted(char* const* table, std::uint64_t count, comparison_rule rule, unsigned max_threads) {
    if (count < 2) return presorted_kind::in_order;
    const unsigned workers = workers_for(count, max_threads);
    check_job job{};
    job.table = table;
    job.count = count;
    job.rule = rule;
    job.chunks = workers == 1 ? 1 : workers * chunks_per_worker;
    job.chunk = (count - 1 + job.chunks - 1) / job.chunks;
    platform::run_workers(workers, check_chunks, &job);
    if (job.may_be_in_order.load()) return presorted_kind::in_order;
    // Not in order means some pair compares > 0, so a table in reverse order is not all ties.
    if (job.may_be_reversed.load()) return presorted_kind::in_reverse_order;
    return presorted_kind::none;
}

void reverse_table(char** table, std::uint64_t count, unsigned max_threads) {
    const unsigned workers = workers_for(count, max_threads);
    reverse_job job{};
    job.table = table;
    job.count = count;
    job.chunks = workers == 1 ? 1 : workers * chunks_per_worker;
    job.chunk = (count / 2 + job.chunks - 1) / job.chunks;
    if (job.chunk == 0) return;
    platform::run_workers(workers, reverse_chunks, &job);
}

}  // namespace order
