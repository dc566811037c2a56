/*
 * Compares two zero-terminated lines, reached through pointers to their table entries, and returns
 * a negative, zero or positive sign as qsort expects. Each wrapper fixes three switches of one
 * template (case folding, length limit, starting column), and comparison_rules lists the wrappers
 * by those switches. The start and the limit come from two globals read on each call, so they must
 * be set before a sort begins and stay unchanged until its last comparison. Zero means equal under
 * the rule, not identical; ordering such lines is left to the caller.
 */
#include "order/rules.h"

#include <cstring>

namespace order {

std::uint32_t first_column = 0;
std::uint32_t key_length = 0;

namespace {

// Only 0x41 to 0x5A move, so 0x41 becomes 0x61 while 0x5F and bytes from 0x80 up stay as they are.
constexpr unsigned char fold_byte(unsigned value) {
    return static_cast<unsigned char>(value >= 0x41 && value <= 0x5A ? value + 0x20 : value);
}

// Reading bytes as unsigned puts 0x80 and above after ASCII, whatever the signedness of char.
const unsigned char* line_of(const void* entry) {
    return *static_cast<const unsigned char* const*>(entry);
}

// One template gives all eight rules, so that each bit of sort_flags switches exactly one step
// of the same walk on or off and the rules cannot drift apart.
template <bool nocase, bool limited, bool column>
int compare_lines(const void* first_entry, const void* second_entry) {
    const unsigned char* a = line_of(first_entry);
    const unsigned char* b = line_of(second_entry);
    if constexpr (column) {
        // Only "is the line at least first_column bytes long" matters, so measure no further.
        const std::uint32_t start = first_column;
        // A line of exactly `start` bytes is not short: its terminator lies just past the searched
        // range, so its key is empty. With start 0 no line is short.
        const bool a_short = std::memchr(a, 0, start) != nullptr;
        const bool b_short = std::memchr(b, 0, start) != nullptr;
        if (a_short && b_short) return 0;
        if (a_short) return 1;
        if (b_short) return -1;
        a += start;
        b += start;
    }
    std::uint32_t remaining = 0;
    if constexpr (limited) {
        remaining = key_length;
        // A zero limit makes the keys equal; without this exit the decrement below would wrap
        // around.
        if (remaining == 0) return 0;
    }
    for (;;) {
        const unsigned x = *a++;
        const unsigned y = *b++;
        if constexpr (nocase) {
            const int fx = fold_table[x];
            const int fy = fold_table[y];
            if (fx != fy) return fx - fy;
        } else {
            if (x != y) return x < y ? -1 : 1;
        }
        // Both lines end here, since only 0 folds to 0. A line that is a prefix of the other has
        // already sorted first, its terminator being the smaller byte.
        if (x == 0) return 0;
        if constexpr (limited) {
            if (--remaining == 0) return 0;
        }
    }
}

}  // namespace

const unsigned char fold_table[256] = {
#define ROWSIFT_FOLD_ROW(r)                                                                  \
    fold_byte(r + 0), fold_byte(r + 1), fold_byte(r + 2), fold_byte(r + 3), fold_byte(r + 4), \
        fold_byte(r + 5), fold_byte(r + 6), fold_byte(r + 7), fold_byte(r + 8),               \
        fold_byte(r + 9), fold_byte(r + 10), fold_byte(r + 11), fold_byte(r + 12),            \
        fold_byte(r + 13), fold_byte(r + 14), fold_byte(r + 15)
    ROWSIFT_FOLD_ROW(0x00), ROWSIFT_FOLD_ROW(0x10), ROWSIFT_FOLD_ROW(0x20), ROWSIFT_FOLD_ROW(0x30),
    ROWSIFT_FOLD_ROW(0x40), ROWSIFT_FOLD_ROW(0x50), ROWSIFT_FOLD_ROW(0x60), ROWSIFT_FOLD_ROW(0x70),
    ROWSIFT_FOLD_ROW(0x80), ROWSIFT_FOLD_ROW(0x90), ROWSIFT_FOLD_ROW(0xA0), ROWSIFT_FOLD_ROW(0xB0),
    ROWSIFT_FOLD_ROW(0xC0), ROWSIFT_FOLD_ROW(0xD0), ROWSIFT_FOLD_ROW(0xE0), ROWSIFT_FOLD_ROW(0xF0),
#undef ROWSIFT_FOLD_ROW
};

int compare_whole_exact(const void* a, const void* b) { return compare_lines<false, false, false>(a, b); }
int compare_whole_nocase(const void* a, const void* b) { return compare_lines<true, false, false>(a, b); }
int compare_whole_exact_limited(const void* a, const void* b) { return compare_lines<false, true, false>(a, b); }
int compare_whole_nocase_limited(const void* a, const void* b) { return compare_lines<true, true, false>(a, b); }
int compare_column_exact(const void* a, const void* b) { return compare_lines<false, false, true>(a, b); }
int compare_column_nocase(const void* a, const void* b) { return compare_lines<true, false, true>(a, b); }
int compare_column_exact_limited(const void* a, const void* b) { return compare_lines<false, true, true>(a, b); }
int compare_column_nocase_limited(const void* a, const void* b) { return compare_lines<true, true, true>(a, b); }

// The index adds 1 for nocase, 2 for limited and 4 for column, so 5 picks compare_column_nocase;
// the order must not change.
const comparison_rule comparison_rules[8] = {
    compare_whole_exact,  compare_whole_nocase,  compare_whole_exact_limited,  compare_whole_nocase_limited,
    compare_column_exact, compare_column_nocase, compare_column_exact_limited, compare_column_nocase_limited,
};

}  // namespace order
