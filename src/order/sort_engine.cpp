// Most-significant-byte radix sort of line pointers, in place, on one or many threads.
//
// Every rule reduces to one order once short lines are out of the way: keys start first_column
// bytes into their line (0 for whole-line rules), bytes map through fold_table or not, and at most
// `limit` bytes count. A key ends at the line's NUL, which is byte 0 and so sorts a prefix first.
//
// Invariant of every range handed to the radix steps at `depth`: all its keys agree on their first
// `depth` bytes and none of them has ended before `depth`. So reading key byte `depth` never reads
// past a NUL, a range whose keys all read 0 at `depth` is finished (all equal), and so is a range
// whose depth has reached the limit.
//
// Large ranges are split by one key byte with a block distribution: each stripe of the range is
// read once, lines gather in per-bucket blocks in a bounded buffer and full blocks go back into the
// stripe's already-read part; then blocks are permuted into their buckets and the partial blocks
// left in the buffers fill the gaps. This reads every key byte once per level, touches the table
// sequentially, and works the same on one stripe or on many stripes in parallel. Small ranges are
// sorted by 8-byte key prefixes cached in a bounded per-thread buffer, refilled 8 bytes deeper for
// groups that still tie.
#include "order/sort_engine.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "order/engine_limits.h"
#include "order/presorted.h"
#include "order/rules.h"
#include "platform/platform.h"

namespace order {

// ---- Tunables ---------------------------------------------------------------------------------

const engine_limits default_limits = {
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
    // bounds the list (384 KiB) whatever the input.
    std::size_t{1} << 14,
};

engine_limits limits = default_limits;

namespace {

// Below this many lines a comparison sort with the rule beats setting up the engine.
constexpr std::size_t comparison_sort_below = 64;
// One key byte per distribution level: 256 buckets, bucket 0 being "key ended here".
constexpr unsigned bucket_count = 256;
// Lines moved as one unit by the block distribution. Bigger blocks mean fewer trips through the
// shared slot counters in the permutation; smaller ones keep the per-stripe buffer (bucket_count *
// block_size pointers, 256 KiB) inside the L2 cache and leave fewer partial blocks to clean up.
constexpr std::size_t block_size = 128;
// Largest range sorted from cached 8-byte key prefixes (18 bytes of per-thread buffer per line);
// larger ones are split by a distribution first. Every distribution level after the first reads
// the text at random, so the larger this the fewer such passes. The limit actually used is
// lowered, by halves down to least_cached_sort, until all working memory fits in budget_base +
// budget_per_thread * threads.
constexpr std::size_t least_cached_sort = std::size_t{1} << 16;
constexpr std::size_t budget_base = std::size_t{64} << 20;
constexpr std::size_t budget_per_thread = std::size_t{4} << 20;
// A range is split with all threads together while it is larger than both the floor in `limits`
// and 1/(parallel_split_factor * threads) of the table; smaller ranges become one-thread tasks,
// and the factor leaves enough of them for the threads to balance out.
constexpr std::size_t parallel_split_factor = 4;
// Groups of cached keys up to this size are put in order by insertion rather than by byte.
constexpr std::size_t cached_insertion_limit = 32;
// Cached keys past the end that a prefetch may point at, allocated so that it points into the buffer.
constexpr std::size_t key_slack = 8;
// Lines ahead whose key byte is prefetched while walking a table: enough to cover a cache miss.
constexpr std::size_t prefetch_distance = 16;
// Lines probed for a common key prefix before a full pass is spent on confirming one.
constexpr std::size_t prefix_sample_size = 32;
// A parallel scan is cut into at most this many chunks, however long the table.
constexpr std::size_t most_scan_chunks = 4096;
// run_workers starts at most this many threads.
constexpr unsigned most_threads = 256;
// Depth of the one-thread range stack: a distribution pushes at most bucket_count - 1 ranges, and
// pushing the largest first means every other group on the stack belongs to a range at most half
// the size of the one below it, so there are at most 65 groups for any 64-bit count.
constexpr std::size_t range_stack_capacity = (bucket_count - 1) * 66;

// ---- Types ------------------------------------------------------------------------------------

struct range_task {
    char** begin;
    std::size_t size;
    std::size_t depth;
};

// A line with up to 8 of its key bytes from some depth on, first byte most significant, so that
// comparing the integers compares the bytes; bytes after the key's end (or its limit) are 0.
struct cached_key {
    std::uint64_t key;
    char* line;
};

// Per stripe of a distribution: lines gathered but not yet written back, per bucket.
struct block_buffer {
    char* lines[bucket_count][block_size];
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
struct alignas(64) bucket_cursor {
    std::atomic<std::uint64_t> slots;
    std::atomic<unsigned> reading;  // blocks being copied out of this bucket's slots
};

inline std::size_t write_slot(std::uint64_t slots) { return static_cast<std::size_t>(slots & 0xFFFFFFFFu); }
inline std::size_t read_slot(std::uint64_t slots) { return static_cast<std::size_t>(slots >> 32); }

struct distribution {
    char** lines;  // the range
    std::size_t size;
    std::size_t key_at;  // offset of the byte that is distributed on
    unsigned stripe_count;
    std::size_t stripe_length;            // a multiple of block_size
    block_buffer* buffers[most_threads];  // one per stripe
    stripe_counts* counts[most_threads];
    std::size_t bound[bucket_count + 1];       // bucket k ends up in [bound[k], bound[k + 1])
    std::size_t slot_start[bucket_count + 1];  // first block slot of bucket k: bound rounded up
    bucket_cursor cursors[bucket_count];
    // The last block of a bucket may reach past the bucket's end; that tail is kept here.
    char* overflow[bucket_count][block_size];
    std::atomic<unsigned> next_start;
};

// Everything one thread sorts with; fixed size, allocated once per sort.
struct scratch {
    cached_key* keys;      // small_limit of them, and key_slack more
    std::uint32_t* spans;  // small_limit / 2 + 1 of them
    range_task stack[range_stack_capacity];
    block_buffer buffer;
    stripe_counts counts;
    char* hand[2][block_size];
    distribution split;
};

struct engine;
using unit_work = void (*)(engine& e, std::size_t unit, unsigned worker);

// A job is a number of units any thread may claim. `claim` packs (job number, unit count, next
// unit) into one word so that a late thread can never claim a unit of a job that has moved on.
constexpr unsigned claim_unit_bits = 22;
constexpr std::uint64_t claim_unit_mask = (std::uint64_t{1} << claim_unit_bits) - 1;

struct engine {
    std::size_t key_offset;    // where the key starts in a line
    std::size_t limit;         // most key bytes compared; SIZE_MAX when not limited
    std::size_t parallel_min;  // ranges above this are split by all threads
    std::size_t small_limit;   // ranges up to this are sorted from cached keys
    unsigned threads;          // threads asked for; fewer may be running
    scratch* scratches;        // one per thread
    range_task* tasks;
    std::size_t task_count;
    std::size_t task_capacity;
    range_task big[most_threads * parallel_split_factor + 2];
    std::size_t big_count;

    std::atomic<std::uint64_t> claim;
    std::atomic<std::size_t> done;
    std::atomic<bool> quitting;
    std::uint64_t job_number;
    unit_work job_work;

    // Parameters of the running job, written by the leading thread before it is posted.
    distribution* job_split;
    char** job_lines;
    std::size_t job_size;
    std::size_t job_chunk;
    std::size_t job_depth;
    unsigned job_bucket;
    const char* job_reference;
    std::atomic<std::size_t> job_common;
    std::size_t chunk_kept[most_scan_chunks];
};

// ---- Small helpers ----------------------------------------------------------------------------

template <bool fold>
inline unsigned key_byte(const char* at) {
    const unsigned byte = static_cast<unsigned char>(*at);
    if constexpr (fold) {
        return fold_table[byte];
    } else {
        return byte;
    }
}

inline void prefetch(const void* at) { __builtin_prefetch(at); }

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline std::size_t round_up_to_block(std::size_t value) { return (value + block_size - 1) / block_size * block_size; }

// Number of key bytes, from `depth` on, on which every line of the range agrees with `reference`,
// up to `most`; a NUL ends the agreement, so the result never runs past any key's end.
template <bool fold>
std::size_t common_prefix(const char* reference, const char* key, std::size_t most) {
    std::size_t i = 0;
    while (i < most) {
        const unsigned x = key_byte<fold>(reference + i);
        if (x == 0 || x != key_byte<fold>(key + i)) break;
        ++i;
    }
    return i;
}

template <bool fold>
std::size_t common_prefix_of_lines(char* const* lines, std::size_t count, std::size_t key_at, const char* reference,
                                   std::size_t most) {
    for (std::size_t i = 0; i < count && most > 0; ++i) {
        if (i + prefetch_distance < count) prefetch(lines[i + prefetch_distance] + key_at);
        most = common_prefix<fold>(reference, lines[i] + key_at, most);
    }
    return most;
}

// A few lines spread over the range vote on a common prefix; only if they share one is the whole
// range checked. Keys that all agree for a long stretch (log lines with one time stamp, long
// equal heads) are then skipped in one pass instead of one distribution per byte.
template <bool fold>
std::size_t sampled_common_prefix(const engine& e, char* const* lines, std::size_t count, std::size_t depth) {
    const std::size_t key_at = e.key_offset + depth;
    const char* reference = lines[0] + key_at;
    std::size_t most = e.limit - depth;
    for (std::size_t j = 1; j < prefix_sample_size && most > 0; ++j) {
        const std::size_t at = (count - 1) / (prefix_sample_size - 1) * j;
        most = common_prefix<fold>(reference, lines[at] + key_at, most);
    }
    return most;
}

// ---- Small ranges: cached 8-byte keys ---------------------------------------------------------

template <bool fold>
inline std::uint64_t load_key(const char* key, std::size_t room) {
    const std::size_t n = room < 8 ? room : 8;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned byte = key_byte<fold>(key + i);
        if (byte == 0) break;
        value |= std::uint64_t{byte} << (56 - 8 * i);
    }
    return value;
}

template <bool fold>
void load_keys(const engine& e, cached_key* keys, std::size_t count, std::size_t depth) {
    const std::size_t key_at = e.key_offset + depth;
    const std::size_t room = e.limit - depth;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + prefetch_distance < count) prefetch(keys[i + prefetch_distance].line + key_at);
        keys[i].key = load_key<fold>(keys[i].line + key_at, room);
    }
}

// A group tied on 8 bytes loaded at `depth` is finished if its keys ended (or reached the limit)
// within those bytes: the low byte is then 0, since no key byte before the end is 0.
inline bool tie_is_final(std::uint64_t key, std::size_t depth, std::size_t limit) {
    return (key & 0xFF) == 0 || limit - depth <= 8;
}

inline void insertion_sort(cached_key* keys, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        const cached_key moving = keys[i];
        std::size_t j = i;
        while (j > 0 && keys[j - 1].key > moving.key) {
            keys[j] = keys[j - 1];
            --j;
        }
        keys[j] = moving;
    }
}

// Sorts cached keys that agree on their bytes before `byte` (0 = most significant), by byte with
// an in-place distribution while groups are large, by insertion once they are small. A byte 0
// means the key ended there, so that bucket is finished. Recursion is at most 8 deep.
void sort_cached(cached_key* keys, std::size_t count, unsigned byte) {
    while (count > cached_insertion_limit) {
        const unsigned shift = 56 - 8 * byte;
        auto digit_of = [shift](const cached_key& k) { return static_cast<unsigned>((k.key >> shift) & 0xFF); };
        // Keys mostly use a narrow band of byte values (digits, letters): bookkeeping walks only
        // the band [low, high] that occurs, not all 256 buckets.
        std::size_t size[256] = {};
        unsigned low = 255;
        unsigned high = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned digit = digit_of(keys[i]);
            ++size[digit];
            low = std::min(low, digit);
            high = std::max(high, digit);
        }
        if (low == high) {
            // One bucket holds all: nothing to move at this byte.
            if (low == 0 || byte == 7) return;
            ++byte;
            continue;
        }
        std::size_t next[256];
        std::size_t end[256];
        std::size_t at = 0;
        for (unsigned b = low; b <= high; ++b) {
            next[b] = at;
            at += size[b];
            end[b] = at;
        }
        for (unsigned b = low; b <= high; ++b) {
            while (next[b] < end[b]) {
                cached_key moving = keys[next[b]];
                unsigned digit = digit_of(moving);
                while (digit != b) {
                    // Each bucket fills front to back; fetching its next cache lines early keeps
                    // the swaps of a group larger than the cache from waiting on each one.
                    prefetch(&keys[next[digit] + key_slack]);
                    std::swap(moving, keys[next[digit]++]);
                    digit = digit_of(moving);
                }
                keys[next[b]++] = moving;
            }
        }
        if (byte == 7) return;
        for (unsigned b = std::max(low, 1u); b <= high; ++b) {
            if (size[b] >= 2) sort_cached(keys + end[b] - size[b], size[b], byte + 1);
        }
        return;
    }
    insertion_sort(keys, count);
}

// Sorts [lines, lines + count), 2 <= count <= small_limit, all keys agreeing before `depth`.
template <bool fold>
void sort_small(const engine& e, scratch& s, char** lines, std::size_t count, std::size_t depth) {
    cached_key* keys = s.keys;
    for (std::size_t i = 0; i < count; ++i) keys[i].line = lines[i];
    // A pending span is a run of at least two tied keys whose keys are reloaded when it is taken
    // up, so its end and depth are parked in the key fields of its first two entries and the stack
    // holds only its start. Spans are disjoint, so at most count / 2 are ever pending.
    std::size_t pending = 0;
    auto push = [&](std::size_t begin, std::size_t end, std::size_t at) {
        keys[begin].key = end;
        keys[begin + 1].key = at;
        s.spans[pending++] = static_cast<std::uint32_t>(begin);
    };
    push(0, count, depth);
    while (pending > 0) {
        const std::size_t begin = s.spans[--pending];
        cached_key* group = keys + begin;
        const std::size_t size = static_cast<std::size_t>(group[0].key) - begin;
        std::size_t at = static_cast<std::size_t>(group[1].key);
        for (;;) {
            load_keys<fold>(e, group, size, at);
            // A whole group that ties (a long common head) moves 8 bytes on without a sort.
            const std::uint64_t first = group[0].key;
            std::size_t same = 1;
            while (same < size && group[same].key == first) ++same;
            if (same == size) {
                if (tie_is_final(first, at, e.limit)) break;
                at += 8;
                continue;
            }
            sort_cached(group, size, 0);
            for (std::size_t i = 0; i < size;) {
                std::size_t j = i + 1;
                while (j < size && group[j].key == group[i].key) ++j;
                if (j - i >= 2 && !tie_is_final(group[i].key, at, e.limit)) push(begin + i, begin + j, at + 8);
                i = j;
            }
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) lines[i] = keys[i].line;
}

// ---- Block distribution -----------------------------------------------------------------------

// Reads one stripe once: every line goes into its bucket's block, and each block that fills is
// written back over the stripe's already-read part, which is always at least a block long then.
template <bool fold>
void gather_stripe(distribution& d, unsigned stripe) {
    char** lines = d.lines;
    const std::size_t begin = stripe * d.stripe_length;
    const std::size_t end = std::min(begin + d.stripe_length, d.size);
    block_buffer& buffer = *d.buffers[stripe];
    stripe_counts& counts = *d.counts[stripe];
    std::memset(counts.full, 0, sizeof counts.full);
    std::memset(counts.fill, 0, sizeof counts.fill);
    const std::size_t key_at = d.key_at;
    std::size_t write = begin;
    for (std::size_t i = begin; i < end; ++i) {
        if (i + prefetch_distance < end) prefetch(lines[i + prefetch_distance] + key_at);
        char* line = lines[i];
        const unsigned bucket = key_byte<fold>(line + key_at);
        std::uint32_t fill = counts.fill[bucket];
        buffer.lines[bucket][fill] = line;
        if (++fill == block_size) {
            std::memcpy(lines + write, buffer.lines[bucket], sizeof buffer.lines[bucket]);
            write += block_size;
            ++counts.full[bucket];
            fill = 0;
        }
        counts.fill[bucket] = fill;
    }
    counts.write_end = write;
}

// Sets the bucket bounds from the stripes' counts. Returns the bucket that holds every line, or
// -1 when the lines fall into two buckets or more.
int measure_buckets(distribution& d) {
    std::size_t total[bucket_count] = {};
    for (unsigned s = 0; s < d.stripe_count; ++s) {
        const stripe_counts& counts = *d.counts[s];
        for (unsigned k = 0; k < bucket_count; ++k) total[k] += counts.full[k] * block_size + counts.fill[k];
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
    return slot + block_size <= d.counts[slot / d.stripe_length]->write_end;
}

// Moves the full blocks within bucket k's slots to the front of them, so that its unplaced blocks
// form one run [write, read) for the permutation.
void compact_bucket(distribution& d, unsigned k) {
    const std::size_t first = d.slot_start[k];
    const std::size_t last = d.slot_start[k + 1];
    std::size_t full = 0;
    for (std::size_t slot = first; slot < last; slot += block_size) full += slot_is_full(d, slot) ? block_size : 0;
    const std::size_t full_end = first + full;
    std::size_t from = last;
    for (std::size_t slot = first; slot < full_end; slot += block_size) {
        if (slot_is_full(d, slot)) continue;
        // There are as many empty slots before full_end as full slots after it.
        do from -= block_size;
        while (!slot_is_full(d, from));
        std::memcpy(d.lines + slot, d.lines + from, block_size * sizeof(char*));
    }
    bucket_cursor& cursor = d.cursors[k];
    cursor.slots.store((std::uint64_t{full_end / block_size} << 32) | (first / block_size), std::memory_order_relaxed);
    cursor.reading.store(0, std::memory_order_relaxed);
}

// Writes a block of bucket k at `slot`; the part past the bucket's end goes to the overflow, since
// it would land in the next bucket's head, which that bucket's clean-up fills.
inline void place_block(distribution& d, unsigned k, std::size_t slot, char* const* block) {
    const std::size_t end = d.bound[k + 1];
    if (slot + block_size <= end) {
        std::memcpy(d.lines + slot, block, block_size * sizeof(char*));
        return;
    }
    const std::size_t inside = end - slot;
    std::memcpy(d.lines + slot, block, inside * sizeof(char*));
    std::memcpy(d.overflow[k], block + inside, (block_size - inside) * sizeof(char*));
}

// Takes unplaced blocks from any bucket and carries each to the next free slot of its own bucket,
// picking up whatever unplaced block stood there. Ends when a full sweep finds none left; blocks
// still in other threads' hands are theirs to place.
// A bucket's slot counters live in one atomic word, so that many threads on few buckets never
// wait for each other's block copies. A slot taken from the read end is copied out after it is
// taken; a thread that is later handed such a slot as free waits until the bucket has no copy in
// flight. Readers announce themselves before taking, which is what makes that wait sound.
template <bool fold>
void permute_blocks(distribution& d, char** held, char** spare) {
    constexpr std::size_t block_bytes = block_size * sizeof(char*);
    unsigned k = (d.next_start.fetch_add(1, std::memory_order_relaxed) * 97u) % bucket_count;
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
        std::memcpy(held, d.lines + (read_slot(slots) - 1) * block_size, block_bytes);
        source.reading.fetch_sub(1);
        misses = 0;
        for (;;) {
            const unsigned target = key_byte<fold>(held[0] + d.key_at);
            bucket_cursor& cursor = d.cursors[target];
            const std::uint64_t claimed = cursor.slots.fetch_add(1);
            const std::size_t slot = write_slot(claimed) * block_size;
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
    const std::size_t written = write_slot(d.cursors[k].slots.load(std::memory_order_relaxed)) * block_size;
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

void prepare_split(distribution& d, char** lines, std::size_t size, std::size_t key_at, unsigned stripes) {
    d.lines = lines;
    d.size = size;
    d.key_at = key_at;
    d.stripe_count = stripes;
    d.stripe_length = round_up_to_block((size + stripes - 1) / stripes);
    d.next_start.store(0, std::memory_order_relaxed);
}

// One-thread distribution of a range by its key byte at `depth`, with the thread's own buffers.
template <bool fold>
int split_alone(const engine& e, scratch& s, char** lines, std::size_t size, std::size_t depth) {
    distribution& d = s.split;
    prepare_split(d, lines, size, e.key_offset + depth, 1);
    d.buffers[0] = &s.buffer;
    d.counts[0] = &s.counts;
    gather_stripe<fold>(d, 0);
    const int sole = measure_buckets(d);
    if (sole >= 0) {
        restore_stripe(d, 0, static_cast<unsigned>(sole));
        return sole;
    }
    for (unsigned k = 0; k < bucket_count; ++k) compact_bucket(d, k);
    permute_blocks<fold>(d, s.hand[0], s.hand[1]);
    for (unsigned k = 0; k < bucket_count; ++k) clean_up_bucket(d, k);
    return -1;
}

// Sorts a whole range on the calling thread.
template <bool fold>
void sort_range(const engine& e, scratch& s, range_task whole) {
    std::size_t pending = 0;
    s.stack[pending++] = whole;
    while (pending > 0) {
        range_task t = s.stack[--pending];
        for (;;) {
            if (t.size < 2 || t.depth >= e.limit) break;
            if (t.size <= e.small_limit) {
                sort_small<fold>(e, s, t.begin, t.size, t.depth);
                break;
            }
            std::size_t common = sampled_common_prefix<fold>(e, t.begin, t.size, t.depth);
            if (common > 0) {
                const std::size_t key_at = e.key_offset + t.depth;
                common = common_prefix_of_lines<fold>(t.begin, t.size, key_at, t.begin[0] + key_at, common);
                t.depth += common;
                if (t.depth >= e.limit) break;
            }
            const int sole = split_alone<fold>(e, s, t.begin, t.size, t.depth);
            if (sole == 0) break;
            ++t.depth;
            if (sole > 0) continue;
            if (t.depth >= e.limit) break;
            const distribution& d = s.split;
            unsigned largest = 1;
            for (unsigned k = 2; k < bucket_count; ++k) {
                if (d.bound[k + 1] - d.bound[k] > d.bound[largest + 1] - d.bound[largest]) largest = k;
            }
            s.stack[pending++] =
                range_task{t.begin + d.bound[largest], d.bound[largest + 1] - d.bound[largest], t.depth};
            for (unsigned k = 1; k < bucket_count; ++k) {
                const std::size_t size = d.bound[k + 1] - d.bound[k];
                if (k != largest && size >= 2) s.stack[pending++] = range_task{t.begin + d.bound[k], size, t.depth};
            }
            break;
        }
    }
}

// ---- Short lines --------------------------------------------------------------------------------

inline bool is_short(const char* line, std::size_t first) { return std::memchr(line, 0, first) != nullptr; }

// Moves the short lines of [lines, lines + count) behind the others; returns how many are not short.
std::size_t partition_short(char** lines, std::size_t count, std::size_t first) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + prefetch_distance < count) prefetch(lines[i + prefetch_distance]);
        if (!is_short(lines[i], first)) std::swap(lines[kept++], lines[i]);
    }
    return kept;
}

// ---- Threads ------------------------------------------------------------------------------------

inline std::uint64_t claim_job(std::uint64_t claim) { return claim >> (2 * claim_unit_bits); }
inline std::uint64_t claim_count(std::uint64_t claim) { return (claim >> claim_unit_bits) & claim_unit_mask; }
inline std::uint64_t claim_next(std::uint64_t claim) { return claim & claim_unit_mask; }

// Claims and runs units of job `job` until it has none left.
void work_on_job(engine& e, std::uint64_t job, unsigned worker) {
    std::uint64_t claim = e.claim.load(std::memory_order_acquire);
    for (;;) {
        if (claim_job(claim) != job || claim_next(claim) >= claim_count(claim)) return;
        if (!e.claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            continue;
        }
        e.job_work(e, static_cast<std::size_t>(claim_next(claim)), worker);
        const std::size_t count = static_cast<std::size_t>(claim_count(claim));
        if (e.done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) e.done.notify_all();
        claim = e.claim.load(std::memory_order_acquire);
    }
}

// Posts a job of `units` units, takes part in it and returns once every unit has been run.
void run_job(engine& e, std::size_t units, unit_work work) {
    if (units == 0) return;
    e.job_work = work;
    e.done.store(0, std::memory_order_relaxed);
    ++e.job_number;
    e.claim.store((e.job_number << (2 * claim_unit_bits)) | (std::uint64_t{units} << claim_unit_bits),
                  std::memory_order_release);
    e.claim.notify_all();
    work_on_job(e, e.job_number, 0);
    for (std::size_t d = e.done.load(std::memory_order_acquire); d != units;
         d = e.done.load(std::memory_order_acquire)) {
        e.done.wait(d, std::memory_order_acquire);
    }
}

void helper_loop(engine& e, unsigned worker) {
    std::uint64_t seen = 0;
    for (;;) {
        const std::uint64_t claim = e.claim.load(std::memory_order_acquire);
        if (claim_job(claim) == seen) {
            e.claim.wait(claim, std::memory_order_acquire);
            continue;
        }
        if (e.quitting.load(std::memory_order_acquire)) return;
        seen = claim_job(claim);
        work_on_job(e, seen, worker);
    }
}

void stop_helpers(engine& e) {
    e.quitting.store(true, std::memory_order_relaxed);
    ++e.job_number;
    e.claim.store(e.job_number << (2 * claim_unit_bits), std::memory_order_release);
    e.claim.notify_all();
}

// ---- Parallel steps -----------------------------------------------------------------------------

template <bool fold>
void gather_unit(engine& e, std::size_t unit, unsigned) {
    gather_stripe<fold>(*e.job_split, static_cast<unsigned>(unit));
}

void compact_unit(engine& e, std::size_t unit, unsigned) { compact_bucket(*e.job_split, static_cast<unsigned>(unit)); }

template <bool fold>
void permute_unit(engine& e, std::size_t, unsigned worker) {
    permute_blocks<fold>(*e.job_split, e.scratches[worker].hand[0], e.scratches[worker].hand[1]);
}

void clean_up_unit(engine& e, std::size_t unit, unsigned) {
    clean_up_bucket(*e.job_split, static_cast<unsigned>(unit));
}

void restore_unit(engine& e, std::size_t unit, unsigned) {
    restore_stripe(*e.job_split, static_cast<unsigned>(unit), e.job_bucket);
}

template <bool fold>
void common_prefix_unit(engine& e, std::size_t unit, unsigned) {
    const std::size_t begin = unit * e.job_chunk;
    const std::size_t count = std::min(e.job_chunk, e.job_size - begin);
    std::size_t most = e.job_common.load(std::memory_order_relaxed);
    most = common_prefix_of_lines<fold>(e.job_lines + begin, count, e.key_offset + e.job_depth, e.job_reference, most);
    std::size_t seen = e.job_common.load(std::memory_order_relaxed);
    while (most < seen && !e.job_common.compare_exchange_weak(seen, most, std::memory_order_relaxed)) {
    }
}

void partition_unit(engine& e, std::size_t unit, unsigned) {
    const std::size_t begin = unit * e.job_chunk;
    const std::size_t count = std::min(e.job_chunk, e.job_size - begin);
    e.chunk_kept[unit] = partition_short(e.job_lines + begin, count, e.key_offset);
}

template <bool fold>
void task_unit(engine& e, std::size_t unit, unsigned worker) {
    sort_range<fold>(e, e.scratches[worker], e.tasks[unit]);
}

// Chunks for a parallel scan of `size` lines: a few per thread, so that all threads take part
// even in a range much smaller than the table.
std::size_t chunk_length_for(std::size_t size, unsigned threads) {
    return std::max({limits.scan_chunk_length, size / (4 * threads), (size + most_scan_chunks - 1) / most_scan_chunks,
                     std::size_t{1}});
}

// Short lines to the back with all threads: each chunk is split in place, then the short lines
// standing before the final boundary trade places with the kept lines standing after it (there
// are as many of one as of the other). The trade moves pointers only, reading no line.
std::size_t partition_short_parallel(engine& e, char** lines, std::size_t count) {
    const std::size_t chunk = chunk_length_for(count, e.threads);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    e.job_lines = lines;
    e.job_size = count;
    e.job_chunk = chunk;
    run_job(e, chunks, partition_unit);
    std::size_t kept = 0;
    for (std::size_t c = 0; c < chunks; ++c) kept += e.chunk_kept[c];
    const std::size_t* chunk_kept = e.chunk_kept;
    // Chunk c holds kept lines in [c * chunk, c * chunk + chunk_kept[c]) and short ones after.
    std::size_t short_chunk = 0;
    std::size_t short_at = 0;
    std::size_t kept_chunk = kept / chunk;
    std::size_t kept_at = kept;
    for (;;) {
        while (short_chunk < chunks) {
            const std::size_t first = short_chunk * chunk + chunk_kept[short_chunk];
            const std::size_t end = std::min(count, (short_chunk + 1) * chunk);
            short_at = std::max(short_at, first);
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
std::size_t skip_common_prefix_parallel(engine& e, range_task t) {
    const std::size_t common = sampled_common_prefix<fold>(e, t.begin, t.size, t.depth);
    if (common == 0) return t.depth;
    e.job_lines = t.begin;
    e.job_size = t.size;
    e.job_depth = t.depth;
    e.job_chunk = chunk_length_for(t.size, e.threads);
    e.job_reference = t.begin[0] + e.key_offset + t.depth;
    e.job_common.store(common, std::memory_order_relaxed);
    run_job(e, (t.size + e.job_chunk - 1) / e.job_chunk, common_prefix_unit<fold>);
    return t.depth + e.job_common.load(std::memory_order_relaxed);
}

template <bool fold>
int split_parallel(engine& e, unsigned threads, range_task t) {
    distribution& d = e.scratches[0].split;
    const unsigned stripes = static_cast<unsigned>(
        std::clamp<std::size_t>(t.size / std::max<std::size_t>(limits.min_stripe_length, 1), 1, threads));
    prepare_split(d, t.begin, t.size, e.key_offset + t.depth, stripes);
    for (unsigned s = 0; s < stripes; ++s) {
        d.buffers[s] = &e.scratches[s].buffer;
        d.counts[s] = &e.scratches[s].counts;
    }
    e.job_split = &d;
    run_job(e, stripes, gather_unit<fold>);
    const int sole = measure_buckets(d);
    if (sole >= 0) {
        e.job_bucket = static_cast<unsigned>(sole);
        run_job(e, stripes, restore_unit);
        return sole;
    }
    run_job(e, bucket_count, compact_unit);
    run_job(e, threads, permute_unit<fold>);
    run_job(e, bucket_count, clean_up_unit);
    return -1;
}

template <bool fold>
void run_tasks(engine& e) {
    std::sort(e.tasks, e.tasks + e.task_count,
              [](const range_task& a, const range_task& b) { return a.size > b.size; });
    run_job(e, e.task_count, task_unit<fold>);
    e.task_count = 0;
}

template <bool fold>
void add_range(engine& e, range_task t) {
    if (t.size < 2 || t.depth >= e.limit) return;
    if (t.size > e.parallel_min) {
        e.big[e.big_count++] = t;
        return;
    }
    e.tasks[e.task_count++] = t;
    if (e.task_count == e.task_capacity) run_tasks<fold>(e);
}

// The leading thread: splits the large ranges with everyone, then hands out the rest as tasks.
template <bool fold>
void lead(engine& e, unsigned threads, range_task whole) {
    e.big_count = 0;
    e.task_count = 0;
    add_range<fold>(e, whole);
    while (e.big_count > 0) {
        range_task t = e.big[--e.big_count];
        for (;;) {
            t.depth = skip_common_prefix_parallel<fold>(e, t);
            if (t.depth >= e.limit) break;
            const int sole = split_parallel<fold>(e, threads, t);
            if (sole == 0) break;
            ++t.depth;
            if (sole > 0) {
                if (t.depth >= e.limit) break;
                continue;
            }
            // A copy of the bounds: a full task list runs its tasks on the spot, and the leading
            // thread's share of them reuses the split state these bounds live in.
            std::size_t bound[bucket_count + 1];
            std::memcpy(bound, e.scratches[0].split.bound, sizeof bound);
            for (unsigned k = 1; k < bucket_count; ++k) {
                add_range<fold>(e, range_task{t.begin + bound[k], bound[k + 1] - bound[k], t.depth});
            }
            break;
        }
    }
    run_tasks<fold>(e);
}

struct parallel_start {
    engine* e;
    unsigned threads;
    char** lines;
    std::size_t count;
    bool column;
    bool fold;
};

void parallel_worker(void* context, unsigned worker) {
    parallel_start& start = *static_cast<parallel_start*>(context);
    engine& e = *start.e;
    if (worker != 0) {
        helper_loop(e, worker);
        return;
    }
    std::size_t kept = start.count;
    if (start.column) kept = partition_short_parallel(e, start.lines, start.count);
    const range_task whole{start.lines, kept, 0};
    if (start.fold) {
        lead<true>(e, start.threads, whole);
    } else {
        lead<false>(e, start.threads, whole);
    }
    stop_helpers(e);
}

void sort_by_rule(char** table, std::size_t count, unsigned sort_flags) {
    const comparison_rule rule = comparison_rules[sort_flags];
    std::sort(table, table + count, [rule](char* const& a, char* const& b) { return rule(&a, &b) < 0; });
}

}  // namespace

void sort_lines(char** table, std::uint64_t count64, unsigned sort_flags, unsigned max_threads) {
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
    switch (find_presorted(table, count64, comparison_rules[sort_flags], max_threads)) {
        case presorted_kind::in_order: return;
        case presorted_kind::in_reverse_order: reverse_table(table, count64, max_threads); return;
        case presorted_kind::none: break;
    }
    const bool fold = (sort_flags & SORT_IGNORE_CASE) != 0;
    const bool column = (sort_flags & SORT_FIRST_COLUMN) != 0;
    const bool limited = (sort_flags & SORT_KEY_LENGTH) != 0;

    unsigned threads = std::clamp(max_threads, 1u, most_threads);
    if (count < limits.single_thread_below) threads = 1;

    // One block holds everything; each part starts on a cache line, as the cursors require.
    auto cache_lines = [](std::size_t size) { return (size + 63) / 64 * 64; };
    const std::size_t engine_bytes = cache_lines(sizeof(engine));
    const std::size_t scratch_bytes = threads * cache_lines(sizeof(scratch));
    const std::size_t task_capacity = std::max<std::size_t>(limits.task_list_length, 1);
    const std::size_t task_bytes = threads > 1 ? cache_lines(task_capacity * sizeof(range_task)) : 0;
    const std::size_t fixed_bytes = engine_bytes + scratch_bytes + task_bytes;
    const std::size_t budget = budget_base + budget_per_thread * threads;
    auto key_bytes = [&](std::size_t limit) {
        return cache_lines((limit + key_slack) * sizeof(cached_key)) +
               cache_lines((limit / 2 + 1) * sizeof(std::uint32_t));
    };
    std::size_t small_limit = std::max<std::size_t>(limits.most_cached_sort, 2);
    while (small_limit > least_cached_sort && fixed_bytes + threads * key_bytes(small_limit) > budget) small_limit /= 2;
    small_limit = std::min(small_limit, count);
    const std::size_t arena_bytes = fixed_bytes + threads * key_bytes(small_limit);
    void* arena = platform::allocate_block(arena_bytes);
    if (arena == nullptr) {
        sort_by_rule(table, count, sort_flags);
        return;
    }
    auto* bytes = static_cast<unsigned char*>(arena);
    engine& e = *new (bytes) engine{};
    e.scratches = reinterpret_cast<scratch*>(bytes + engine_bytes);
    e.tasks = threads > 1 ? reinterpret_cast<range_task*>(bytes + engine_bytes + scratch_bytes) : nullptr;
    unsigned char* key_space = bytes + fixed_bytes;
    for (unsigned t = 0; t < threads; ++t) {
        scratch& s = *new (&e.scratches[t]) scratch;
        s.keys = reinterpret_cast<cached_key*>(key_space);
        s.spans =
            reinterpret_cast<std::uint32_t*>(key_space + cache_lines((small_limit + key_slack) * sizeof(cached_key)));
        key_space += key_bytes(small_limit);
    }
    e.small_limit = small_limit;
    e.task_capacity = task_capacity;
    e.threads = threads;
    e.key_offset = column ? first_column : 0;
    e.limit = limited ? key_length : SIZE_MAX;
    e.parallel_min = std::max(limits.parallel_range_floor, count / (parallel_split_factor * threads));

    if (threads == 1) {
        std::size_t kept = count;
        if (column) kept = partition_short(table, count, e.key_offset);
        const range_task whole{table, kept, 0};
        if (fold) {
            sort_range<true>(e, e.scratches[0], whole);
        } else {
            sort_range<false>(e, e.scratches[0], whole);
        }
    } else {
        parallel_start start{&e, threads, table, count, column, fold};
        platform::run_workers(threads, parallel_worker, &start);
    }
    for (unsigned t = 0; t < threads; ++t) e.scratches[t].~scratch();
    e.~engine();
    platform::free_block(arena, arena_bytes);
}

}  // namespace order
