#include "order/word_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "order/key_prefix.h"

namespace order {

namespace {

// One template for all eight, as in rules.cpp: each flag switches one step of the same walk. Two
// keys' words are equal up to a NUL only when both end there, so the first word in which the key
// ends (its last byte 0) or the limit is reached settles a tie.
template <bool nocase, bool limited, bool column>
int compare_by_words(const void* first_entry, const void* second_entry) {
    const char* a = *static_cast<const char* const*>(first_entry);
    const char* b = *static_cast<const char* const*>(second_entry);
    if constexpr (column) {
        const bool a_short = std::memchr(a, 0, first_column) != nullptr;
        const bool b_short = std::memchr(b, 0, first_column) != nullptr;
        if (a_short && b_short) return 0;
        if (a_short) return 1;
        if (b_short) return -1;
        a += first_column;
        b += first_column;
    }
    std::size_t room = SIZE_MAX;
    if constexpr (limited) {
        room = key_length;
        if (room == 0) return 0;
    }
    for (;;) {
        const std::uint64_t x = key_word<nocase>(a, room);
        const std::uint64_t y = key_word<nocase>(b, room);
        if (x != y) return x < y ? -1 : 1;
        if ((x & 0xFF) == 0 || room <= 8) return 0;
        a += 8;
        b += 8;
        if constexpr (limited) room -= 8;
    }
}

}  // namespace

const comparison_rule word_rules[8] = {
    compare_by_words<false, false, false>, compare_by_words<true, false, false>,
    compare_by_words<false, true, false>,  compare_by_words<true, true, false>,
    compare_by_words<false, false, true>,  compare_by_words<true, false, true>,
    compare_by_words<false, true, true>,   compare_by_words<true, true, true>,
};

}  // namespace order
