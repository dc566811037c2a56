#include "lines/line_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/hardware.h"

namespace lines {

namespace {

// Outputs below this are written by one thread, in one sequence of writes.
constexpr std::uint64_t parallel_write_threshold = std::uint64_t{16} << 20;
// Entries per unit of the writer: small enough that every worker has a unit to gather while one
// writes, large enough that handing on the turn is rare next to the copying. An output just past
// the parallel threshold in long lines has fewer units than workers at that count: it is cut
// into one unit per worker instead, down to this many entries each.
constexpr std::uint64_t entries_per_write_unit = 16384;
constexpr std::uint64_t least_entries_per_write_unit = 1024;

// Cache lines of each line asked for ahead at the most (see write_unit): longer lines cost
// their copy more than their misses.
constexpr std::uint64_t most_prefetched_lines = 4;

// The block a worker gathers in when no large one can be had: a reserved file must not fail for
// want of a buffer.
constexpr std::size_t small_block_bytes = std::size_t{64} << 10;
// Blocks are whole pages.
constexpr std::uint64_t block_rounding = 4096;

// How the output is cut up: units of `entries` entries, gathered by up to `workers` workers, each
// in a block of `block_bytes`. A block holds a unit of average lines whole with room to spare
// (a longer unit only writes in more pieces), and no more: every page of a block is fresh memory,
// which here costs about as much as the copy into it.
struct write_plan {
    std::uint64_t entries = entries_per_write_unit;
    std::uint64_t units = 0;
    unsigned workers = 1;
    std::uint64_t block_bytes = 0;
};

write_plan plan_write(const line_store& store) {
    write_plan plan;
    const std::uint64_t bytes = output_size(store);
    const std::uint64_t count = store.line_count;
    const unsigned pool = platform::worker_count(*store.workers);
    const bool parallel = bytes >= parallel_write_threshold && pool > 1;
    if (parallel) plan.entries = std::min(plan.entries, std::max(least_entries_per_write_unit, (count + pool - 1) / pool));
    plan.units = (count + plan.entries - 1) / plan.entries;
    plan.workers = parallel ? static_cast<unsigned>(std::min<std::uint64_t>(pool, plan.units)) : 1;
    const std::uint64_t unit_bytes = plan.units > 0 ? (bytes + plan.units - 1) / plan.units : 0;
    // Past half a huge page, a block is whole huge pages: a 4 KiB fault per page of the block
    // cost more than the rest of writing a 1 MiB unit (an 18 MB sort of 30,000 lines went from
    // 27 ms to 23 ms with them).
    const std::uint64_t rounding = unit_bytes + unit_bytes / 4 > platform::huge_page_bytes / 2 ? platform::huge_page_bytes
                                                                                             : block_rounding;
    const std::uint64_t roomy = (unit_bytes + unit_bytes / 4 + rounding - 1) / rounding * rounding;
    // A short output takes a block of its own size (from the heap, platform/platform.h): a block
    // of small_block_bytes is a mapping of its own, made and unmade for a few bytes.
    plan.block_bytes = std::clamp<std::uint64_t>(roomy, std::min(small_block_bytes, roomy), output_block_bytes);
    return plan;
}

// Aligned blocks of 16 bytes a line's length is looked for in before strlen takes over.
constexpr unsigned inline_length_blocks = 8;

// The length of a line of a text without NUL bytes, read 16 bytes at a time in aligned blocks:
// the text's buffer starts on a page and is whole 64-byte words long (text_buffer_bytes), so an
// aligned block holding any of its bytes lies inside it. Inline, without strlen's call and set-up;
// a line longer than a few blocks is left to strlen, whose wider vectors cross it faster.
inline std::uint64_t terminated_length(const char* line) {
#if defined(__SSE2__)
    using byte_vector = char __attribute__((vector_size(16)));
    const byte_vector zero = {};
    const auto at = reinterpret_cast<std::uintptr_t>(line);
    const char* block = line - (at & 15);
    byte_vector bytes;
    std::memcpy(&bytes, block, 16);
    auto mask = static_cast<unsigned>(__builtin_ia32_pmovmskb128(reinterpret_cast<byte_vector>(bytes == zero))) >> (at & 15);
    for (unsigned blocks = 1; mask == 0; ++blocks) {
        block += 16;
        if (blocks == inline_length_blocks) return static_cast<std::uint64_t>(block - line) + std::strlen(block);
        std::memcpy(&bytes, block, 16);
        mask = static_cast<unsigned>(__builtin_ia32_pmovmskb128(reinterpret_cast<byte_vector>(bytes == zero)));
        if (mask != 0) return static_cast<std::uint64_t>(block - line) + static_cast<unsigned>(__builtin_ctz(mask));
    }
    return static_cast<unsigned>(__builtin_ctz(mask));
#else
    return std::strlen(line);
#endif
}

// Gathers one unit of entries. After sorting, consecutive entries point all over the buffer: each
// line is a cache miss, so the line a few entries ahead is asked for early, letting those misses
// overlap instead of queueing one by one. Its further cache lines too, as many as a line of the
// average length reaches into: the length's scan would otherwise wait on each.
void write_unit(const line_store& store, block_job& job, std::uint64_t unit, std::uint64_t entries, char* block,
                std::uint64_t capacity) {
    const std::uint64_t first = unit * entries;
    const std::uint64_t last = std::min(first + entries, store.line_count);
    unit_output out = begin_unit(job, unit, block, capacity, 0);
    // A line of the average length touches about one cache line more than it fills: so many
    // are asked for, two at the least (most lines of a few dozen bytes cross into a second) and
    // most_prefetched_lines at the most.
    const std::uint64_t average = store.line_count > 0 ? store.file_size / store.line_count : 0;
    const std::uint64_t fetched =
        std::clamp<std::uint64_t>((average + platform::cache_line_bytes - 1) / platform::cache_line_bytes + 1, 2,
                                  most_prefetched_lines);
    for (std::uint64_t k = first; k < last; ++k) {
        if (k + platform::prefetch_distance < last) {
            const char* ahead = store.line_table[k + platform::prefetch_distance];
            for (std::uint64_t c = 0; c < fetched; ++c) __builtin_prefetch(ahead + c * platform::cache_line_bytes);
        }
        const char* line = store.line_table[k];
        const std::uint64_t length = store.has_nul_bytes ? line_length(store, line) : terminated_length(line);
        if (!gather_in_block(out, line, length) && !put_line(out, line, length)) break;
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
    const write_plan plan = plan_write(store);
    if (!begin_block_job(job, plan.units)) return false;
    // The caller's thread gathers in a block of the planned size when one can be had, and each
    // further worker in one of its own when the output is large enough to repay it; workers
    // without one sit the job out.
    char* blocks[platform::most_threads] = {};
    std::uint64_t capacity = plan.block_bytes;
    blocks[0] = static_cast<char*>(platform::allocate_block(capacity));
    if (blocks[0] == nullptr) {
        blocks[0] = small_block;
        capacity = small_block_bytes;
    }
    unsigned workers = 1;
    const unsigned most = blocks[0] != small_block ? plan.workers : 1;
    while (workers < most && (blocks[workers] = static_cast<char*>(platform::allocate_block(capacity))) != nullptr) {
        ++workers;
    }
    platform::run_job(
        *store.workers, static_cast<std::size_t>(plan.units),
        [&](std::size_t unit, unsigned worker) {
            write_unit(store, job, unit, plan.entries, blocks[worker], capacity);
        },
        workers);
    for (unsigned w = 0; w < workers; ++w) {
        if (blocks[w] != small_block) platform::free_block(blocks[w], capacity);
    }
    return end_block_job(job);
}

}  // namespace lines
