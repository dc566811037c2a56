// Splits a range of lines into 256 buckets by a digit of each line, in place: the block
// distribution. The digit is a key byte (key_digit) or a byte of the line's address
// (position_digit, which puts equal keys in input order). Each stripe of the
// range is read once, lines gather in per-bucket blocks in a bounded buffer and full blocks go
// back into the stripe's already-read part; then blocks are permuted into their buckets and the
// partial blocks left in the buffers fill the gaps. This reads every key byte once per level,
// touches the table sequentially, and works the same on one stripe or on many stripes in
// parallel: the steps below are the units a parallel split hands out, in this order:
//   prepare_split; gather_stripe (per stripe); measure_buckets; then either restore_stripe (per
//   stripe, when one bucket holds every line) or compact_bucket (per bucket), permute_blocks
//   (any number of threads at once) and clean_up_bucket (per bucket).
// Afterwards bucket k holds [bound[k], bound[k + 1]); within a bucket the order is arbitrary.
#pragma once

#include "order/engine_internal.h"

namespace order::engine_parts {

// Per stripe of a distribution: lines gathered but not yet written back, per bucket.
struct block_buffer {
    char* lines[bucket_count][lines_per_block];
};

struct stripe_counts {
    std::size_t write_end;             // full blocks occupy [stripe start, write_end)
    std::uint32_t full[bucket_count];  // full blocks written back, per bucket
    std::uint32_t fill[bucket_count];  // lines left in the block buffer, per bucket
};

// Permutation state of one bucket, in block slots counted from the range's start: slots below
// the write count hold this bucket's lines, those from there to the read count hold blocks not
// yet placed, those above are free or being emptied. Write count in the low half of `slots`,
// read count in the high half. One cache line each, so threads on different buckets share none.
struct alignas(platform::cache_line_bytes) bucket_cursor {
    std::atomic<std::uint64_t> slots;
    std::atomic<unsigned> reading;  // blocks being copied out of this bucket's slots
};

inline std::size_t write_slot(std::uint64_t slots) { return static_cast<std::size_t>(slots & 0xFFFFFFFFu); }
inline std::size_t read_slot(std::uint64_t slots) { return static_cast<std::size_t>(slots >> 32); }

struct distribution {
    char** lines;  // the range
    std::size_t size;
    unsigned stripe_count;
    std::size_t stripe_length;            // a multiple of lines_per_block
    block_buffer* buffers[platform::most_threads];  // one per stripe
    stripe_counts* counts[platform::most_threads];
    std::size_t bound[bucket_count + 1];       // bucket k ends up in [bound[k], bound[k + 1])
    std::size_t slot_start[bucket_count + 1];  // first block slot of bucket k: bound rounded up
    bucket_cursor cursors[bucket_count];
    // The last block of a bucket may reach past the bucket's end; that tail is kept here.
    char* overflow[bucket_count][lines_per_block];
    std::atomic<unsigned> next_start;
};

// One thread's share of distribution state: its stripe's buffer and counts, the two blocks it
// carries during the permutation, and a whole distribution for splits it makes on its own.
struct distribution_space {
    block_buffer buffer;
    stripe_counts counts;
    char* hand[2][lines_per_block];
    distribution split;
};

// Sets up a split of [lines, lines + size) into `stripes` stripes; the caller then points
// buffers[s] and counts[s] at each stripe's space.
void prepare_split(distribution& d, char** lines, std::size_t size, unsigned stripes);

// A Digit is called on a line and gives its bucket, below bucket_count; digit.prefetch(line)
// asks early for what the call will read.
template <typename Digit>
void gather_stripe(distribution& d, unsigned stripe, const Digit& digit);

// Sets the bucket bounds from the stripes' counts. Returns the bucket that holds every line, or
// -1 when the lines fall into two buckets or more.
int measure_buckets(distribution& d);

void restore_stripe(distribution& d, unsigned stripe, unsigned bucket);
void compact_bucket(distribution& d, unsigned k);

// `held` and `spare` are the calling thread's two blocks (distribution_space::hand).
template <typename Digit>
void permute_blocks(distribution& d, char** held, char** spare, const Digit& digit);

void clean_up_bucket(distribution& d, unsigned k);

// The whole split on the calling thread with its own space; returns as measure_buckets does.
template <typename Digit>
int split_alone(distribution_space& space, char** lines, std::size_t size, const Digit& digit);

}  // namespace order::engine_parts
