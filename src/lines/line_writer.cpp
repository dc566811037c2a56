#include "lines/line_writer.h"

#include <algorithm>
#include <cstdlib>

#include "platform/hardware.h"

namespace lines {

namespace {

// Outputs below this are written by one thread, in one sequence of writes.
constexpr std::uint64_t parallel_write_threshold = std::uint64_t{16} << 20;
// Entries per unit of the writer: small enough that every worker has a unit to gather while one
// writes, large enough that handing on the turn is rare next to the copying.
constexpr std::uint64_t entries_per_write_unit = 16384;

// The block a worker gathers in when no large one can be had: a reserved file must not fail for
// want of a buffer.
constexpr std::size_t small_block_bytes = std::size_t{64} << 10;

// Gathers one unit of entries. After sorting, consecutive entries point all over the buffer: each
// line is a cache miss, so the line a few entries ahead is asked for early, letting those misses
// overlap instead of queueing one by one. Its second cache line too: most lines of a few dozen
// bytes cross into one, and the length's scan would otherwise wait on it.
void write_unit(const line_store& store, block_job& job, std::uint64_t unit, char* block, std::uint64_t capacity) {
    const std::uint64_t first = unit * entries_per_write_unit;
    const std::uint64_t last = std::min(first + entries_per_write_unit, store.line_count);
    unit_output out = begin_unit(job, unit, block, capacity, 0);
    for (std::uint64_t k = first; k < last; ++k) {
        if (k + platform::prefetch_distance < last) {
            const char* ahead = store.line_table[k + platform::prefetch_distance];
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + platform::cache_line_bytes);
        }
        const char* line = store.line_table[k];
        if (!put_line(out, line, line_length(store, line))) break;
    }
    end_unit(out);
}

}  // namespace

bool write_lines(const line_store& store, platform::file output, bool at_offsets, std::uint64_t offset,
                 line_starts* log, const block_sink* sink) {
    static char small_block[small_block_bytes];
    block_job job;
    job.file = output;
    job.at_offsets = at_offsets;
    job.offset = offset;
    job.meter = store.meter;
    job.log = log;
    job.sink = sink;
    job.format = store.format;
    const std::uint64_t units = (store.line_count + entries_per_write_unit - 1) / entries_per_write_unit;
    if (!begin_block_job(job, units)) return false;
    // The caller's thread gathers in a large block when one can be had, and each further worker
    // in one of its own when the output is large enough to repay it; workers without one sit the
    // job out. A short output takes a block of its own size from the heap: a block of
    // output_block_bytes is a mapping of its own, made and unmade for a few bytes.
    char* blocks[platform::most_threads] = {};
    std::uint64_t capacity = std::min(output_block_bytes, std::max<std::uint64_t>(output_size(store), 1));
    blocks[0] = static_cast<char*>(std::malloc(capacity));
    if (blocks[0] == nullptr) {
        blocks[0] = small_block;
        capacity = small_block_bytes;
    }
    unsigned workers = 1;
    const bool parallel = capacity == output_block_bytes && output_size(store) >= parallel_write_threshold;
    const unsigned most = parallel ? platform::worker_count(*store.workers) : 1;
    while (workers < most && (blocks[workers] = static_cast<char*>(std::malloc(capacity))) != nullptr) ++workers;
    platform::run_job(
        *store.workers, static_cast<std::size_t>(units),
        [&](std::size_t unit, unsigned worker) { write_unit(store, job, unit, blocks[worker], capacity); }, workers);
    for (unsigned w = 0; w < workers; ++w) {
        if (blocks[w] != small_block) std::free(blocks[w]);
    }
    return end_block_job(job);
}

}  // namespace lines
