// Internal header of the sort engine (see sort_engine.h for the public entry): its tunables,
// the types its parts share, and the key-reading templates every part instantiates for exact
// (fold = false) and case-blind (fold = true) keys.
//
// A key starts key_offset bytes into its line (first_column under the column rules, else 0),
// its bytes map through fold_table or not, at most `limit` of them count, and it ends at the
// line's first NUL, which reads as byte 0 and so sorts a prefix first. Every range handed to a
// part at `depth` keeps one invariant: all its keys agree on their first `depth` bytes and none
// has ended before `depth`. Reading key byte `depth` therefore never reads past a NUL; key bytes
// are read 8 at a time from there, which may read up to 7 bytes past a NUL, as the lines' block
// allows (see sort_engine.h), and bytes from the NUL on are never used.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "order/engine_limits.h"
#include "order/rules.h"
#include "platform/hardware.h"
#include "platform/workers.h"

namespace order::engine_parts {

// ---- Tunables ---------------------------------------------------------------------------------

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

// ---- Shared types -----------------------------------------------------------------------------

// A range of lines still to be sorted. In the key phase its keys agree on their first `depth`
// bytes; in the position phase they are all equal, and it is put in the order of the lines'
// addresses, `depth` then being the lowest address bit of the next digit (unknown_shift before
// the range's addresses have been looked at).
struct range_task {
    char** begin;
    std::size_t size;
    std::size_t depth;
    bool by_position;
};

inline constexpr std::size_t unknown_shift = SIZE_MAX;

// A range of equal keys, to be put in input order.
inline range_task tie_task(char** begin, std::size_t size) { return range_task{begin, size, unknown_shift, true}; }

// What every step of the engine needs to know of the keys.
struct key_layout {
    std::size_t key_offset;  // where the key starts in a line
    std::size_t limit;       // most key bytes compared; SIZE_MAX when not limited
    bool order_ties;         // lines with equal keys are put in the order of their addresses
    bool lines_end_at_nul;   // no line holds a NUL before its end: identical strings, identical lines
};

// True when the lines `line_at(0)` to `line_at(count - 1)` are all the same bytes, so that their
// order cannot show; read only when lines end at their NUL. Stops at the first that differs,
// which is nearly always the second for lines that merely tie under a rule.
template <typename LineAt>
bool lines_identical(const key_layout& keys, LineAt line_at, std::size_t count) {
    if (!keys.lines_end_at_nul || count < 2) return false;
    const char* first = line_at(0);
    for (std::size_t i = 1; i < count; ++i) {
        if (i + platform::prefetch_distance < count) __builtin_prefetch(line_at(i + platform::prefetch_distance));
        if (std::strcmp(first, line_at(i)) != 0) return false;
    }
    return true;
}

// The shift of the first position digit for lines whose lowest and highest addresses are `low`
// and `high`: the digit holds the highest bit in which they differ.
inline std::size_t first_position_shift(std::uintptr_t low, std::uintptr_t high) {
    const std::uintptr_t differ = low ^ high;
    const unsigned width = differ == 0 ? 0 : 64u - static_cast<unsigned>(__builtin_clzll(differ));
    return width > 8 ? width - 8 : 0;
}

// The shift of the next digit after one at `shift`; after the digit at 0 the addresses are known.
inline std::size_t next_position_shift(std::size_t shift) { return shift >= 8 ? shift - 8 : 0; }

// A line with up to 8 of its key bytes from some depth on, first byte most significant, so that
// comparing the integers compares the bytes; bytes after the key's end (or its limit) are 0.
struct cached_key {
    std::uint64_t key;
    char* line;
};

// ---- Key bytes --------------------------------------------------------------------------------

template <bool fold>
inline unsigned key_byte(const char* at) {
    const unsigned byte = static_cast<unsigned char>(*at);
    if constexpr (fold) {
        return fold_table[byte];
    } else {
        return byte;
    }
}

// The (up to) 8 key bytes at `at` as one number, the first byte most significant, so that
// comparing numbers compares the bytes: folded or not, and 0 from the key's NUL on and from byte
// `room` on. One load instead of eight, and no branch per byte.
template <bool fold>
inline std::uint64_t key_word(const char* at, std::size_t room) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    std::uint64_t x;
    std::memcpy(&x, at, 8);
    // Bytes in memory order from the low end (little-endian); the high bit of a byte of `zero`
    // is set exactly when the byte is 0: the add cannot carry out of a byte.
    const std::uint64_t zero = ~(((x & low7) + low7) | x) & high;
    std::uint64_t keep =
        zero == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (static_cast<unsigned>(__builtin_ctzll(zero)) & ~7u)) - 1;
    if (room < 8) keep &= (std::uint64_t{1} << (8 * room)) - 1;
    x &= keep;
    if constexpr (fold) {
        // A-Z (0x41 to 0x5A, high bit clear) gain 0x20: the high bit of each byte of `upper`
        // is set when the low 7 bits are at least 0x41 and below 0x5B.
        const std::uint64_t heptets = x & low7;
        const std::uint64_t at_least_a = heptets + (0x80 - 0x41) * ones;
        const std::uint64_t above_z = heptets + (0x80 - 0x5B) * ones;
        const std::uint64_t upper = at_least_a & ~above_z & ~x & high;
        x |= upper >> 2;
    }
    return __builtin_bswap64(x);
}

inline void prefetch(const void* at) { __builtin_prefetch(at); }

// The digits a distribution splits by (see block_distribution.h).
// A key byte at a fixed offset into the line: the radix step.
template <bool fold>
struct key_digit {
    std::size_t key_at;
    unsigned operator()(const char* line) const { return key_byte<fold>(line + key_at); }
    void prefetch(const char* line) const { engine_parts::prefetch(line + key_at); }
};

// Where a key stands to a reference head of `length` bytes from `key_at` on: 0 below it (this
// takes in keys that end inside it), 1 starting with it, 2 above it. Splits a range in which most
// keys share a long head from the others in one pass instead of one radix pass per byte.
template <bool fold>
struct head_digit {
    std::size_t key_at;
    const char* head;  // the reference's key bytes from key_at on; no NUL among the first `length`
    std::size_t length;
    unsigned operator()(const char* line) const {
        const char* key = line + key_at;
        for (std::size_t i = 0; i < length; i += 8) {
            const std::size_t room = length - i < 8 ? length - i : 8;
            const std::uint64_t x = key_word<fold>(key + i, room);
            const std::uint64_t y = key_word<fold>(head + i, room);
            if (x != y) return x < y ? 0 : 2;
        }
        return 1;
    }
    void prefetch(const char* line) const { engine_parts::prefetch(line + key_at); }
};

// Eight bits of the line's address from bit `shift` on: lines whose keys are equal are put in
// the order of their addresses, which for a table filled in file order is their input order.
// Reads no text.
struct position_digit {
    unsigned shift;
    unsigned operator()(const char* line) const {
        return static_cast<unsigned>((reinterpret_cast<std::uintptr_t>(line) >> shift) & 0xFF);
    }
    void prefetch(const char*) const {}
};

// Number of key bytes, from `reference` on, on which `key` agrees with it, up to `most`; a NUL
// ends the agreement, so the result never runs past any key's end.
template <bool fold>
std::size_t common_prefix(const char* reference, const char* key, std::size_t most) {
    std::size_t i = 0;
    while (i < most) {
        const std::size_t room = most - i < 8 ? most - i : 8;
        const std::uint64_t r = key_word<fold>(reference + i, room);
        const std::uint64_t k = key_word<fold>(key + i, room);
        // Agreement ends at the first byte that differs or that is 0 in the reference (a NUL or
        // past the room): both show as the highest such byte of the two numbers.
        const std::uint64_t differ = r ^ k;
        const std::uint64_t r_zero = ~(((r & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | r) & 0x8080808080808080ull;
        const std::uint64_t stop = differ | r_zero;
        if (stop != 0) return i + static_cast<std::size_t>(__builtin_clzll(stop)) / 8;
        i += 8;
    }
    return most;
}

// The common prefix of `count` lines' keys at `key_at` with `reference`, up to `most`.
template <bool fold>
std::size_t common_prefix_of_lines(char* const* lines, std::size_t count, std::size_t key_at, const char* reference,
                                   std::size_t most) {
    for (std::size_t i = 0; i < count && most > 0; ++i) {
        if (i + platform::prefetch_distance < count) prefetch(lines[i + platform::prefetch_distance] + key_at);
        most = common_prefix<fold>(reference, lines[i] + key_at, most);
    }
    return most;
}

// A few lines spread over the range vote on a common prefix; only if they share one is the whole
// range checked. Keys that all agree for a long stretch (log lines with one time stamp, long
// equal heads) are then skipped in one pass instead of one distribution per byte.
template <bool fold>
std::size_t sampled_common_prefix(const key_layout& keys, char* const* lines, std::size_t count, std::size_t depth) {
    const std::size_t key_at = keys.key_offset + depth;
    const char* reference = lines[0] + key_at;
    std::size_t most = keys.limit - depth;
    for (std::size_t j = 1; j < prefix_sample_size && most > 0; ++j) {
        const std::size_t at = (count - 1) / (prefix_sample_size - 1) * j;
        most = common_prefix<fold>(reference, lines[at] + key_at, most);
    }
    return most;
}

// A head shared by more than half the range's keys from `depth` on, found in a sample: its
// length (0 when no head of at least `least` bytes has such a majority) and a line holding it.
// Sampled lines are sorted by key and every run of a majority of them is measured: sorted, a
// run's common head is that of its first and last line.
template <bool fold>
std::size_t majority_head(const key_layout& keys, char* const* lines, std::size_t count, std::size_t depth,
                          std::size_t least, const char** holder) {
    constexpr std::size_t samples = prefix_sample_size;
    constexpr std::size_t majority = samples / 2 + 1;
    if (count < samples) return 0;
    const std::size_t key_at = keys.key_offset + depth;
    const std::size_t room = keys.limit - depth;
    const char* sampled[samples];
    for (std::size_t j = 0; j < samples; ++j) sampled[j] = lines[(count - 1) / (samples - 1) * j] + key_at;
    auto before = [room](const char* a, const char* b) {
        for (std::size_t i = 0; i < room; ++i) {
            const unsigned x = key_byte<fold>(a + i);
            const unsigned y = key_byte<fold>(b + i);
            if (x != y) return x < y;
            if (x == 0) return false;
        }
        return false;
    };
    for (std::size_t i = 1; i < samples; ++i) {
        for (std::size_t j = i; j > 0 && before(sampled[j], sampled[j - 1]); --j) std::swap(sampled[j], sampled[j - 1]);
    }
    std::size_t best = 0;
    for (std::size_t j = 0; j + majority <= samples; ++j) {
        const std::size_t length = common_prefix<fold>(sampled[j], sampled[j + majority - 1], room);
        if (length > best) {
            best = length;
            *holder = sampled[j] - key_at;
        }
    }
    return best >= least ? best : 0;
}

}  // namespace order::engine_parts
