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

// Line a goes after line b: by rule, equal lines by address (their order in the input).
inline bool goes_after(const char* a, const char* b, comparison_rule rule) {
    const int sign = rule(&a, &b);
    return sign > 0 || (sign == 0 && a > b);
}

// Pairs of lines far apart compared before a table is taken to be nearly in order.
constexpr std::uint64_t sampled_pairs = 4096;

// Moves allowed a line on average: beyond it a radix sort is cheaper than the insertion.
constexpr std::uint64_t most_average_moves = 2;

// Insertion-sorts [first, last) of the table, each line moving at most most_displacement places:
// false (every entry still in the stretch) once one would move further, or the moves pass
// most_average_moves a line, or another stretch has given up.
bool settle_stretch(char** table, std::uint64_t first, std::uint64_t last, comparison_rule rule,
                    const std::atomic<bool>& given_up) {
    std::uint64_t moves = 0;
    for (std::uint64_t i = first + 1; i < last; ++i) {
        char* const line = table[i];
        std::uint64_t j = i;
        for (; j > first && goes_after(table[j - 1], line, rule); --j) {
            if (i - j == most_displacement) {
                table[j] = line;
                return false;
            }
            table[j] = table[j - 1];
        }
        table[j] = line;
        moves += i - j;
        if (moves > most_average_moves * (i - first) + most_displacement) return false;
        if ((i & (entries_between_looks - 1)) == 0 && given_up.load(std::memory_order_relaxed)) return false;
    }
    return true;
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

bool settle_nearly_in_order(char** table, std::uint64_t count, comparison_rule rule, platform::worker_pool& workers) {
    if (count < 2) return true;
    // Lines more than twice the displacement apart stand in order in a table nearly in order: a
    // few thousand such pairs, spread evenly, turn down at once what is not (sorted stretches one
    // after another, say: rotated logs joined), before any insertion is wasted on it.
    const std::uint64_t step = std::max(2 * most_displacement + 1, count / sampled_pairs);
    for (std::uint64_t k = 0; k + step < count; k += step) {
        if (goes_after(table[k], table[k + step], rule)) return false;
    }
    // Stretches settled on their own, then the seam between each two: a window of
    // most_displacement lines on either side holds every line that belongs across it.
    const std::uint64_t least_stretch = 4 * most_displacement;
    const unsigned threads = workers_for(count, workers);
    std::uint64_t stretches = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    stretches = std::max<std::uint64_t>(1, std::min(stretches, count / least_stretch));
    const std::uint64_t stretch = (count + stretches - 1) / stretches;
    stretches = (count + stretch - 1) / stretch;
    std::atomic<bool> given_up{false};
    platform::run_job(
        workers, static_cast<std::size_t>(stretches),
        [&](std::size_t index, unsigned) {
            const std::uint64_t first = index * stretch;
            if (!settle_stretch(table, first, std::min(first + stretch, count), rule, given_up)) given_up.store(true);
        },
        threads);
    if (given_up.load()) return false;
    if (stretches == 1) return true;
    platform::run_job(
        workers, static_cast<std::size_t>(stretches - 1),
        [&](std::size_t index, unsigned) {
            const std::uint64_t seam = (index + 1) * stretch;
            const std::uint64_t first = seam - most_displacement;
            const std::uint64_t last = std::min(seam + most_displacement, count);
            // The window sorted, its ends must still meet the sorted lines beside it.
            if (!settle_stretch(table, first, last, rule, given_up) || goes_after(table[first - 1], table[first], rule) ||
                (last < count && goes_after(table[last - 1], table[last], rule))) {
                given_up.store(true);
            }
        },
        threads);
    return !given_up.load();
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
