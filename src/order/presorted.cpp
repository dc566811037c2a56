#include "order/presorted.h"

#include <algorithm>
#include <atomic>

#include "platform/workers.h"

namespace order {

namespace {

// Below this many entries the check runs on the caller's thread alone.
constexpr std::uint64_t parallel_check_threshold = std::uint64_t{1} << 16;
// Entries a worker checks between looks at whether another worker has already found disorder.
constexpr std::uint64_t entries_between_looks = 1024;
struct check_job {
    char* const* table;
    std::uint64_t count;
    comparison_rule rule;
    std::uint64_t chunk;
    // Each direction is given up as soon as one pair contradicts it.
    std::atomic<bool> may_be_in_order{true};
    std::atomic<bool> may_be_reversed{true};
};

// Checks the pairs (k, k + 1) for k in chunk `index`; the last chunk stops one short of the end.
void check_chunk(check_job& job, std::uint64_t index) {
    const std::uint64_t first = index * job.chunk;
    const std::uint64_t last = std::min(first + job.chunk, job.count - 1);
    bool in_order = job.may_be_in_order.load(std::memory_order_relaxed);
    bool reversed = job.may_be_reversed.load(std::memory_order_relaxed);
    for (std::uint64_t k = first; k < last && (in_order || reversed);) {
        const std::uint64_t stop = std::min(last, k + entries_between_looks);
        for (; k < stop; ++k) {
            const int sign = job.rule(&job.table[k], &job.table[k + 1]);
            if (sign > 0 || (sign == 0 && job.table[k] > job.table[k + 1])) in_order = false;
            if (sign < 0) reversed = false;
        }
        in_order = in_order && job.may_be_in_order.load(std::memory_order_relaxed);
        reversed = reversed && job.may_be_reversed.load(std::memory_order_relaxed);
    }
    if (!in_order) job.may_be_in_order.store(false, std::memory_order_relaxed);
    if (!reversed) job.may_be_reversed.store(false, std::memory_order_relaxed);
}

// Puts the equal run that starts at `first` in address order; returns where it ends, at `limit`
// at the latest.
std::uint64_t order_equal_run(char** table, std::uint64_t limit, comparison_rule rule, std::uint64_t first) {
    std::uint64_t end = first + 1;
    bool descending = true;
    while (end < limit && rule(&table[end - 1], &table[end]) == 0) {
        descending = descending && table[end - 1] > table[end];
        ++end;
    }
    if (descending) {
        std::reverse(table + first, table + end);
    } else {
        std::sort(table + first, table + end);
    }
    return end;
}

unsigned workers_for(std::uint64_t count, platform::worker_pool& workers) {
    return count < parallel_check_threshold ? 1 : platform::worker_count(workers);
}

}  // namespace

presorted_kind find_presorted(char* const* table, std::uint64_t count, comparison_rule rule,
                              platform::worker_pool& workers) {
    if (count < 2) return presorted_kind::in_order;
    const unsigned threads = workers_for(count, workers);
    check_job job{};
    job.table = table;
    job.count = count;
    job.rule = rule;
    const std::uint64_t chunks = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    job.chunk = (count - 1 + chunks - 1) / chunks;
    platform::run_job(
        workers, static_cast<std::size_t>((count - 1 + job.chunk - 1) / job.chunk),
        [&job](std::size_t index, unsigned) { check_chunk(job, index); }, threads);
    if (job.may_be_in_order.load()) return presorted_kind::in_order;
    if (job.may_be_reversed.load()) return presorted_kind::in_reverse_order;
    return presorted_kind::none;
}

void reverse_table(char** table, std::uint64_t count, platform::worker_pool& workers) {
    const std::uint64_t half = count / 2;
    if (half == 0) return;
    const unsigned threads = workers_for(count, workers);
    const std::uint64_t chunks = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    const std::uint64_t chunk = (half + chunks - 1) / chunks;
    platform::run_job(
        workers, static_cast<std::size_t>((half + chunk - 1) / chunk),
        [=](std::size_t index, unsigned) {
            const std::uint64_t first = index * chunk;
            const std::uint64_t last = std::min(first + chunk, half);
            for (std::uint64_t k = first; k < last; ++k) std::swap(table[k], table[count - 1 - k]);
        },
        threads);
}

void reverse_equal_runs(char** table, std::uint64_t count, comparison_rule rule, platform::worker_pool& workers) {
    if (count < 2) return;
    const unsigned threads = workers_for(count, workers);
    const std::uint64_t chunks = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    const std::uint64_t chunk = (count + chunks - 1) / chunks;
    const auto used = static_cast<std::size_t>((count + chunk - 1) / chunk);
    // First where a run starts (a line not equal to the one before it) in each chunk, reading
    // only; then each chunk orders the runs from its first start to the next chunk's, so that no
    // two threads ever touch the same entry.
    std::uint64_t first_start[platform::most_threads * platform::units_per_thread + 1];
    platform::run_job(
        workers, used,
        [&](std::size_t index, unsigned) {
            const std::uint64_t last = std::min(count, (index + 1) * chunk);
            std::uint64_t k = index * chunk;
            while (k > 0 && k < last && rule(&table[k - 1], &table[k]) == 0) ++k;
            first_start[index] = k;
        },
        threads);
    first_start[used] = count;
    for (std::size_t c = used; c-- > 0;) {
        if (first_start[c] >= std::min(count, (c + 1) * chunk)) first_start[c] = first_start[c + 1];
    }
    platform::run_job(
        workers, used,
        [&](std::size_t index, unsigned) {
            const std::uint64_t end = first_start[index + 1];
            for (std::uint64_t k = first_start[index]; k < end;) k = order_equal_run(table, end, rule, k);
        },
        threads);
}

}  // namespace order
