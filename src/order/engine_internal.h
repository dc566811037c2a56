// Internal header of the sort engine (see sort_engine.h for the public entry; its tunables are
// in engine_tunables.h): the types its parts share, and the key-reading templates every part instantiates for exact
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

#include "order/engine_tunables.h"
#include "order/key_prefix.h"
#include "order/rules.h"
#include "platform/hardware.h"
#include "platform/workers.h"

namespace order::engine_parts {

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

inline void prefetch(const void* at) { __builtin_prefetch(at); }

// Number of key bytes, from `reference` on, on which `key` agrees with it, up to `most`; a NUL
// ends the agreement, so the result never runs past any key's end. The words are compared as
// loaded, with no byte swap: the lowest byte in memory order that differs, or that is the
// reference's NUL, ends the agreement. A key that ends first differs there from the reference,
// so neither is read past the word holding its NUL.
template <bool fold>
inline __attribute__((always_inline)) std::size_t common_prefix(const char* reference, const char* key,
                                                                std::size_t most) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    for (std::size_t i = 0; i < most; i += 8) {
        std::uint64_t r;
        std::uint64_t k;
        std::memcpy(&r, reference + i, 8);
        std::memcpy(&k, key + i, 8);
        if constexpr (fold) {
            r = folded_word(r);
            k = folded_word(k);
        }
        // The high bit of a byte of r_zero is set exactly when that byte of r is 0.
        const std::uint64_t r_zero = ~(((r & low7) + low7) | r) & high;
        const std::uint64_t stop = (r ^ k) | r_zero;
        if (stop != 0) return std::min(most, i + static_cast<std::size_t>(__builtin_ctzll(stop)) / 8);
    }
    return most;
}

// The digits a distribution splits by (see block_distribution.h).
// A key byte at a fixed offset into the line: the radix step.
template <bool fold>
struct key_digit {
    std::size_t key_at;
    unsigned operator()(const char* line) const { return key_byte<fold>(line + key_at); }
    void prefetch(const char* line) const { engine_parts::prefetch(line + key_at); }
};

// Where a key parts from a reference key, as one digit: `where` (the number of bytes on which
// they agree, below relative_reach) for keys below the reference, 2 * relative_reach - where for
// keys above it, relative_reach for keys that agree with it up to its end or for `reach` bytes.
// Ordering by the digit orders the keys: below the reference, a key that parts earlier is
// smaller; above it, larger. Keys of one digit agree on their first `where` bytes (the reach
// for the middle one), so a range in which keys share long stretches with each other (a run of
// one byte of every length, heads of many lengths) moves past all they share with the reference in
// one pass, where a radix pass moves one byte.
template <bool fold>
struct relative_digit {
    std::size_t key_at;
    const char* reference;  // the reference's key bytes from key_at on
    std::size_t reach;      // at most relative_reach, and no further than the key limit
    unsigned operator()(const char* line) const {
        const char* key = line + key_at;
        const std::size_t where = common_prefix<fold>(reference, key, reach);
        if (where == reach) return relative_reach;
        const unsigned mine = key_byte<fold>(key + where);
        const unsigned theirs = key_byte<fold>(reference + where);
        // Agreement stops short of the reach only where the keys differ or the reference ends.
        if (mine == theirs) return relative_reach;
        return static_cast<unsigned>(mine < theirs ? where : 2 * relative_reach - where);
    }
    void prefetch(const char* line) const { engine_parts::prefetch(line + key_at); }
};

// The bytes on which the keys of relative digit `digit` agree (see relative_digit); for the
// middle digit `middle`, which is the reach or, when the reference ends first, the limit's
// distance (their keys are all equal).
inline std::size_t relative_digit_depth(unsigned digit, std::size_t middle) {
    if (digit < relative_reach) return digit;
    if (digit > relative_reach) return 2 * relative_reach - digit;
    return middle;
}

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
