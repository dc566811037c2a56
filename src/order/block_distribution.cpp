#include "order/block_distribution.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace order::engine_parts {

namespace {

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline std::size_t round_up_to_block(std::size_t value) {
    return (value + lines_per_block - 1) / lines_per_block * lines_per_block;
}

}  // namespace

// Reads one stripe once: every line goes into its bucket's block, and each block that fills is
// written back over the stripe's already-read part, which is always at least a block long then.
template <typename Digit>
void gather_stripe(distribution& d, unsigned stripe, const Digit& digit) {
    char** lines = d.lines;
    const std::size_t begin = stripe * d.stripe_length;
    const std::size_t end = std::min(begin + d.stripe_length, d.size);
    block_buffer& buffer = *d.buffers[stripe];
    stripe_counts& counts = *d.counts[stripe];
    std::memset(counts.full, 0, sizeof counts.full);
    std::memset(counts.fill, 0, sizeof counts.fill);
    std::size_t write = begin;
    for (std::size_t i = begin; i < end; ++i) {
        if (i + platform::prefetch_distance < end) digit.prefetch(lines[i + platform::prefetch_distance]);
        char* line = lines[i];
        const unsigned bucket = digit(line);
        std::uint32_t fill = counts.fill[bucket];
        buffer.lines[bucket][fill] = line;
        if (++fill == lines_per_block) {
            std::memcpy(lines + write, buffer.lines[bucket], sizeof buffer.lines[bucket]);
            write += lines_per_block;
            ++counts.full[bucket];
            fill = 0;
        }
        counts.fill[bucket] = fill;
    }
    counts.write_end = write;
}

int measure_buckets(distribution& d) {
    std::size_t total[bucket_count] = {};
    for (unsigned s = 0; s < d.stripe_count; ++s) {
        const stripe_counts& counts = *d.counts[s];
        for (unsigned k = 0; k < bucket_count; ++k) total[k] += counts.full[k] * lines_per_block + counts.fill[k];
    }
    int sole = -1;
    d.bound[0] = 0;
    for (unsigned k = 0; k < bucket_count; ++k) {
        d.bound[k + 1] = d.bound[k] + total[k];
        d.slot_start[k] = round_up_to_block(d.bound[k]);
        if (total[k] == d.size) sole = static_cast<int>(k);
    }
    d.slot_start[bucket_count] = round_up_to_block(d.size);
    return sole;
}

// All lines fell into one bucket: put the buffered ones back after the stripe's full blocks.
void restore_stripe(distribution& d, unsigned stripe, unsigned bucket) {
    const stripe_counts& counts = *d.counts[stripe];
    std::memcpy(d.lines + counts.write_end, d.buffers[stripe]->lines[bucket], counts.fill[bucket] * sizeof(char*));
}

// A block slot holds an unplaced block if its stripe wrote a full block there.
inline bool slot_is_full(const distribution& d, std::size_t slot) {
    return slot + lines_per_block <= d.counts[slot / d.stripe_length]->write_end;
}

// Moves the full blocks within bucket k's slots to the front of them, so that its unplaced blocks
// form one run [write, read) for the permutation.
void compact_bucket(distribution& d, unsigned k) {
    const std::size_t first = d.slot_start[k];
    const std::size_t last = d.slot_start[k + 1];
    std::size_t full = 0;
    for (std::size_t slot = first; slot < last; slot += lines_per_block) full += slot_is_full(d, slot) ? lines_per_block : 0;
    const std::size_t full_end = first + full;
    std::size_t from = last;
    for (std::size_t slot = first; slot < full_end; slot += lines_per_block) {
        if (slot_is_full(d, slot)) continue;
        // There are as many empty slots before full_end as full slots after it.
        do from -= lines_per_block;
        while (!slot_is_full(d, from));
        std::memcpy(d.lines + slot, d.lines + from, lines_per_block * sizeof(char*));
    }
    bucket_cursor& cursor = d.cursors[k];
    cursor.slots.store((std::uint64_t{full_end / lines_per_block} << 32) | (first / lines_per_block), std::memory_order_relaxed);
    cursor.reading.store(0, std::memory_order_relaxed);
}

// Writes a block of bucket k at `slot`; the part past the bucket's end goes to the overflow, since
// it would land in the next bucket's head, which that bucket's clean-up fills.
inline void place_block(distribution& d, unsigned k, std::size_t slot, char* const* block) {
    const std::size_t end = d.bound[k + 1];
    if (slot + lines_per_block <= end) {
        std::memcpy(d.lines + slot, block, lines_per_block * sizeof(char*));
        return;
    }
    const std::size_t inside = end - slot;
    std::memcpy(d.lines + slot, block, inside * sizeof(char*));
    std::memcpy(d.overflow[k], block + inside, (lines_per_block - inside) * sizeof(char*));
}

// Takes unplaced blocks from any bucket and carries each to the next free slot of its own bucket,
// picking up whatever unplaced block stood there. Ends when a full sweep finds none left; blocks
// still in other threads' hands are theirs to place.
// A bucket's slot counters live in one atomic word, so that many threads on few buckets never
// wait for each other's block copies. A slot taken from the read end is copied out after it is
// taken; a thread that is later handed such a slot as free waits until the bucket has no copy in
// flight. Readers announce themselves before taking, which is what makes that wait sound.
template <typename Digit>
void permute_blocks(distribution& d, char** held, char** spare, const Digit& digit) {
    constexpr std::size_t block_bytes = lines_per_block * sizeof(char*);
    unsigned k = (d.next_start.fetch_add(1, std::memory_order_relaxed) * permute_start_stride) % bucket_count;
    for (unsigned misses = 0; misses < bucket_count;) {
        bucket_cursor& source = d.cursors[k];
        std::uint64_t slots = source.slots.load(std::memory_order_relaxed);
        bool got = false;
        if (read_slot(slots) > write_slot(slots)) {
            source.reading.fetch_add(1);
            slots = source.slots.load();
            while (!got && read_slot(slots) > write_slot(slots)) {
                got = source.slots.compare_exchange_weak(slots, slots - (std::uint64_t{1} << 32));
            }
            if (!got) source.reading.fetch_sub(1);
        }
        if (!got) {
            k = (k + 1) % bucket_count;
            ++misses;
            continue;
        }
        std::memcpy(held, d.lines + (read_slot(slots) - 1) * lines_per_block, block_bytes);
        source.reading.fetch_sub(1);
        misses = 0;
        for (;;) {
            const unsigned target = digit(held[0]);
            bucket_cursor& cursor = d.cursors[target];
            const std::uint64_t claimed = cursor.slots.fetch_add(1);
            const std::size_t slot = write_slot(claimed) * lines_per_block;
            if (write_slot(claimed) < read_slot(claimed)) {
                // No reader can reach this slot any more: readers stop short of the write count.
                std::memcpy(spare, d.lines + slot, block_bytes);
                place_block(d, target, slot, held);
                std::swap(held, spare);
                continue;
            }
            while (cursor.reading.load() != 0) pause_briefly();
            place_block(d, target, slot, held);
            break;
        }
    }
}

// Fills the gaps of bucket k (its head before its first whole slot, its tail after its last
// placed block) from its overflow and from every stripe's partial block.
void clean_up_bucket(distribution& d, unsigned k) {
    const std::size_t begin = d.bound[k];
    const std::size_t end = d.bound[k + 1];
    if (begin == end) return;
    const std::size_t first_slot = d.slot_start[k];
    const std::size_t written = write_slot(d.cursors[k].slots.load(std::memory_order_relaxed)) * lines_per_block;
    std::size_t gap = begin;
    std::size_t gap_end = std::min(first_slot, end);
    auto put = [&](char* const* from, std::size_t count) {
        while (count > 0) {
            if (gap == gap_end) {
                gap = written;
                gap_end = end;
            }
            const std::size_t n = std::min(count, gap_end - gap);
            std::memcpy(d.lines + gap, from, n * sizeof(char*));
            gap += n;
            from += n;
            count -= n;
        }
    };
    if (written > first_slot && written > end) put(d.overflow[k], written - end);
    for (unsigned s = 0; s < d.stripe_count; ++s) put(d.buffers[s]->lines[k], d.counts[s]->fill[k]);
}

void prepare_split(distribution& d, char** lines, std::size_t size, unsigned stripes) {
    d.lines = lines;
    d.size = size;
    d.stripe_count = stripes;
    d.stripe_length = round_up_to_block((size + stripes - 1) / stripes);
    d.next_start.store(0, std::memory_order_relaxed);
}

template <typename Digit>
int split_alone(distribution_space& space, char** lines, std::size_t size, const Digit& digit) {
    distribution& d = space.split;
    prepare_split(d, lines, size, 1);
    d.buffers[0] = &space.buffer;
    d.counts[0] = &space.counts;
    gather_stripe(d, 0, digit);
    const int sole = measure_buckets(d);
    if (sole >= 0) {
        restore_stripe(d, 0, static_cast<unsigned>(sole));
        return sole;
    }
    for (unsigned k = 0; k < bucket_count; ++k) compact_bucket(d, k);
    permute_blocks(d, space.hand[0], space.hand[1], digit);
    for (unsigned k = 0; k < bucket_count; ++k) clean_up_bucket(d, k);
    return -1;
}

#define ROWSIFT_DISTRIBUTE_BY(Digit)                                               \
    template void gather_stripe<Digit>(distribution&, unsigned, const Digit&);      \
    template void permute_blocks<Digit>(distribution&, char**, char**, const Digit&); \
    template int split_alone<Digit>(distribution_space&, char**, std::size_t, const Digit&);
ROWSIFT_DISTRIBUTE_BY(key_digit<false>)
ROWSIFT_DISTRIBUTE_BY(key_digit<true>)
ROWSIFT_DISTRIBUTE_BY(relative_digit<false>)
ROWSIFT_DISTRIBUTE_BY(relative_digit<true>)
ROWSIFT_DISTRIBUTE_BY(position_digit)
#undef ROWSIFT_DISTRIBUTE_BY

}  // namespace order::engine_parts
