// Every tunable of the sort engine and of the pipeline that feeds it chunks, each with its reason:
// the memory it may take, the sizes at which it changes method, the thresholds handed to each sort
// as one value (engine_limits), and how the pipeline sizes, fills and reads ahead its chunks.
// Every run uses default_limits; tests pass smaller ones so that inputs of a few thousand lines
// take the paths that otherwise need millions: distribution splits, parallel splits on many
// stripes, task hand-out. Any values give the same order; they only change how the work is cut up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/workers.h"

namespace order {

// ---- Memory ---------------------------------------------------------------------------------

// The engine reads key bytes 8 at a time, so the block that holds the lines must stay readable
// for this many bytes past every line's NUL (their values never matter).
inline constexpr std::size_t line_read_slack = 8;

// The most working memory the engine takes beyond the table: this base plus this much per thread.
inline constexpr std::size_t engine_base_bytes = std::size_t{64} << 20;
inline constexpr std::size_t engine_bytes_per_thread = std::size_t{4} << 20;
inline constexpr std::size_t engine_working_bytes(unsigned threads) {
    return engine_base_bytes + engine_bytes_per_thread * threads;
}

// ---- Thresholds handed to each sort ---------------------------------------------------------

struct engine_limits {
    std::size_t most_cached_sort;      // largest range sorted from cached key prefixes
    std::size_t single_thread_below;   // tables shorter than this are sorted on the caller's thread
    std::size_t parallel_range_floor;  // ranges up to this are never split by several threads
    std::size_t min_stripe_length;     // shortest stripe a parallel split gives a thread
    std::size_t scan_chunk_length;     // lines per unit of work in a parallel scan
    std::size_t task_list_length;      // one-thread tasks collected before they are run
    std::size_t most_working_bytes;    // the engine's memory beyond the table, at most
};

inline constexpr engine_limits default_limits = {
    // 1M cached keys (18 MiB a thread) where the memory budget allows it, that is on a few
    // threads; on 15 the budget brings it down to 256K (4.5 MiB a thread). Measured on 1 GiB of
    // short lines, one thread: 256K to 1M saves 10-15%, 2M is no faster than 1M.
    std::size_t{1} << 20,
    // Below 64K lines a second thread costs more to start than it saves.
    std::size_t{1} << 16,
    // A parallel split of fewer lines is over before the threads have woken up.
    std::size_t{1} << 16,
    // 8K lines per stripe: the least that keeps a thread busy longer than handing it the stripe.
    std::size_t{1} << 13,
    // Parallel scans (short-line partition, common-prefix check) hand out at least 4K lines at a
    // time, each line costing a few nanoseconds.
    std::size_t{1} << 12,
    // 16K one-thread tasks are collected before they run: plenty to balance the threads, and it
    // bounds the list (512 KiB) whatever the input.
    std::size_t{1} << 14,
    // No cap beyond the engine's own budget (64 MiB plus 4 MiB a thread); a run under a tighter
    // memory budget sets a smaller one.
    SIZE_MAX,
};


namespace engine_parts {

// ---- Fixed sizes of the engine's parts -------------------------------------------------------

// Below this many lines a comparison sort with the rule beats setting up the engine.
inline constexpr std::size_t comparison_sort_below = 64;
// One key byte per distribution level: 256 buckets, bucket 0 being "key ended here".
inline constexpr unsigned bucket_count = 256;
// Lines moved as one unit by the block distribution. Bigger blocks mean fewer trips through the
// shared slot counters in the permutation; smaller ones keep the per-stripe buffer (bucket_count *
// lines_per_block pointers, 256 KiB) inside the L2 cache and leave fewer partial blocks to clean up.
inline constexpr std::size_t lines_per_block = 128;
// Largest range sorted from cached 8-byte key prefixes (18 bytes of per-thread buffer per line);
// larger ones are split by a distribution first. Every distribution level after the first reads
// the text at random, so the larger this the fewer such passes. The limit actually used is
// lowered, by halves down to least_cached_sort, until all working memory fits in engine_base_bytes
// + engine_bytes_per_thread * threads (sort_engine.h).
inline constexpr std::size_t least_cached_sort = std::size_t{1} << 16;
// A range is split with all threads together while it is larger than both the floor in the limits
// and 1/(parallel_split_factor * threads) of the table; smaller ranges become one-thread tasks,
// and the factor leaves enough of them for the threads to balance out.
inline constexpr std::size_t parallel_split_factor = platform::units_per_thread;
// Ranges waiting for a parallel split are each larger than 1/(parallel_split_factor * threads) of
// the table and disjoint, so fewer than parallel_split_factor * threads wait at any time.
inline constexpr std::size_t most_big_ranges = parallel_split_factor * platform::most_threads;
// Groups of cached keys up to this size are put in order by insertion rather than by byte.
inline constexpr std::size_t cached_insertion_limit = 32;
// Most key bytes a relative digit (engine_internal.h) follows a key along its reference in one
// pass: the digit's 255 values, where a key parts from it on either side, fit in one byte.
inline constexpr std::size_t relative_reach = 127;
// Cached keys past the end that a prefetch may point at, allocated so that it points into the buffer.
inline constexpr std::size_t key_slack = 8;
// Lines probed for a common key prefix before a full pass is spent on confirming one, and for a
// head that most of them share.
inline constexpr std::size_t prefix_sample_size = 32;
// A head shared by most keys is split off in one pass when it is at least this long: shorter ones
// are as cheap to take a byte at a time, and the radix pass also splits the other keys (at 4
// bytes the split cost 5% on the dups data and saved nothing).
inline constexpr std::size_t least_majority_head = 16;
// A parallel scan is cut into at most this many chunks, however long the table.
inline constexpr std::size_t most_scan_chunks = 4096;
// Threads that join a block permutation start their sweeps over the buckets this many buckets
// apart: odd, so coprime to 256, and large, so that threads starting one after another begin far
// apart and seldom meet on the same bucket.
inline constexpr unsigned permute_start_stride = 97;
// Depth of the one-thread range stack: a distribution pushes at most bucket_count ranges, and
// pushing the largest first means every other group on the stack belongs to a range at most half
// the size of the one below it, so there are at most 65 groups for any 64-bit count.
inline constexpr std::size_t range_stack_capacity = bucket_count * 66;

}  // namespace engine_parts

namespace pipeline_parts {

// ---- The pipeline's chunks ------------------------------------------------------------------

// Bytes a line is taken to have before any line of the input has been counted; it decides how
// much of the first read's room is left to the line table. Later reads go by the lines seen.
inline constexpr std::uint64_t first_line_length_guess = 32;
// A chunk counts as full once less than this share of it is left.
inline constexpr std::uint64_t fill_slack_share = 16;
// Reads into one chunk at most. Each read aims at the room left, so two or three fill it; the
// rest allow for a stream's block growing and for a pipe's writer that is slow to deliver.
inline constexpr unsigned most_fill_reads = 32;
// A stream's chunk starts at this size and doubles as the stream turns out longer, so that a
// short input from a pipe takes little memory.
inline constexpr std::uint64_t first_stream_chunk = std::uint64_t{64} << 20;
// Text a chunk sorter's share of the budget is judged from: enough lines to be typical, little
// to read twice. A stream whose share is not known yet starts its first chunk at this size.
inline constexpr std::uint64_t key_sample_bytes = std::uint64_t{1} << 20;
// Bytes a sized file's chunk needs at most per byte of the file: a one-byte line is a byte of text
// and an entry of the table.
inline constexpr std::uint64_t most_chunk_per_text_byte = 1 + sizeof(char*);
// The share of the memory left that the next chunk's bytes may take in the page cache while this
// chunk is sorted; the rest is for its run on its way to the disk.
inline constexpr std::uint64_t read_ahead_room_share = 2;
// A smaller chunk is read in moments; a thread to read it ahead would only take memory from it.
inline constexpr std::uint64_t least_read_ahead_bytes = std::uint64_t{16} << 20;
// Room a chunk keeps beyond its text and table: the text's rounding to whole words.
inline constexpr std::uint64_t chunk_rounding = 2 * 64;

}  // namespace pipeline_parts

}  // namespace order
