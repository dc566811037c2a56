// Eight key bytes as one number: the one encoding of key prefixes, shared by the sort engine
// (which caches them) and the merge (which compares runs' lines by their first two). The first
// byte is the most significant, so that comparing numbers compares the bytes as unsigned values,
// folded or not; bytes past a key's end (its NUL) or past its limit read as 0. Reads 8 bytes at the key
// whatever its length: the block holding a line must stay readable for line_read_slack bytes
// past its NUL (sort_engine.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "order/rules.h"

namespace order {

// Eight bytes with A-Z folded to a-z, each byte on its own, in whatever order they were loaded.
inline std::uint64_t folded_word(std::uint64_t x) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    // A-Z (0x41 to 0x5A, high bit clear) gain 0x20: the high bit of each byte of `upper`
    // is set when the low 7 bits are at least 0x41 and below 0x5B.
    const std::uint64_t heptets = x & low7;
    const std::uint64_t at_least_a = heptets + (0x80 - 0x41) * ones;
    const std::uint64_t above_z = heptets + (0x80 - 0x5B) * ones;
    const std::uint64_t upper = at_least_a & ~above_z & ~x & high;
    return x | (upper >> 2);
}

// The (up to) 8 key bytes at `at` as one number, the first byte most significant, so that
// comparing numbers compares the bytes: folded or not, and 0 from the key's NUL on and from byte
// `room` on. One load instead of eight, and no branch per byte. *ends tells whether one of the
// eight bytes loaded is a NUL (before `room` or not).
template <bool fold>
inline std::uint64_t key_word(const char* at, std::size_t room, bool* ends) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    std::uint64_t x;
    std::memcpy(&x, at, 8);
    // Bytes in memory order from the low end (little-endian); the high bit of a byte of `zero`
    // is set exactly when the byte is 0: the add cannot carry out of a byte.
    const std::uint64_t zero = ~(((x & low7) + low7) | x) & high;
    *ends = zero != 0;
    std::uint64_t keep =
        zero == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (static_cast<unsigned>(__builtin_ctzll(zero)) & ~7u)) - 1;
    if (room < 8) keep &= (std::uint64_t{1} << (8 * room)) - 1;
    x &= keep;
    if constexpr (fold) x = folded_word(x);
    return __builtin_bswap64(x);
}

template <bool fold>
inline std::uint64_t key_word(const char* at, std::size_t room) {
    bool ends = false;
    return key_word<fold>(at, room, &ends);
}

// A line's key prefix under the rule of `sort_flags` (with first_column and key_length): its
// first sixteen key bytes as two numbers, and whether the line is short (no key under a column
// rule; all short lines compare equal and sort after every other) and whether those bytes are
// the whole key. Sixteen, not eight: lines that share a head of more than eight bytes (dates,
// paths) are still mostly told apart without the rule.
struct key_prefix {
    std::uint64_t bytes = 0;
    std::uint64_t next = 0;  // key bytes 8 to 15; 0 where the key ends in the first eight
    bool short_line = false;
    bool complete = false;
};

inline key_prefix prefix_of(const char* line, unsigned sort_flags) {
    key_prefix key;
    const char* at = line;
    if ((sort_flags & SORT_FIRST_COLUMN) != 0) {
        if (std::memchr(at, 0, first_column) != nullptr) {
            key.short_line = true;
            key.complete = true;
            return key;
        }
        at += first_column;
    }
    const bool limited = (sort_flags & SORT_KEY_LENGTH) != 0;
    const bool fold = (sort_flags & SORT_IGNORE_CASE) != 0;
    const std::size_t room = limited && key_length < 8 ? key_length : 8;
    bool ends = false;
    key.bytes = fold ? key_word<true>(at, room, &ends) : key_word<false>(at, room, &ends);
    // The key ends within those bytes when one of them is its NUL, or where its length stops it.
    if (ends || (limited && key_length <= 8)) {
        key.complete = true;
        return key;
    }
    // No NUL among the first eight: the next eight lie within the line and its slack.
    const std::size_t next_room = limited && key_length - 8 < 8 ? key_length - 8 : 8;
    key.next = fold ? key_word<true>(at + 8, next_room, &ends) : key_word<false>(at + 8, next_room, &ends);
    key.complete = ends || (limited && key_length <= 16);
    return key;
}

// The rule's answer for two lines, from their prefixes where those tell.
inline int compare_by_prefix(const key_prefix& a, const char* a_line, const key_prefix& b, const char* b_line,
                             comparison_rule rule) {
    if (a.short_line != b.short_line) return a.short_line ? 1 : -1;
    if (a.short_line) return 0;
    if (a.bytes != b.bytes) return a.bytes < b.bytes ? -1 : 1;
    if (a.next != b.next) return a.next < b.next ? -1 : 1;
    // Equal prefixes end at the same byte, or both stop at the key length: both or neither is whole.
    if (a.complete) return 0;
    return rule(&a_line, &b_line);
}

}  // namespace order
