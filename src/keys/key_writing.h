// What the key encoders of src/keys/ share, internal to them: the sink they write into, the
// digits and the blanks (as the text rules the key options carry count them), the count head
// that begins a run of digits, and where a key lies in its line (found afresh, or from a line's
// field starts kept across its keys). Every function is given the
// rules (or the options) it reads text by. The encoding itself is described at the top of
// key_encoding.cpp; every order's key follows it (bytes 0x01 to 0xFE, self-delimiting or ended
// by the caller's end mark).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keys/key_options.h"
#include "keys/text_rules.h"

namespace keys::writing {

inline constexpr unsigned char end_low = 0x01;
inline constexpr unsigned char number_zero = 0x80;

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline bool is_blank(const text_rules& rules, unsigned char c) { return rules.blank[c]; }

// A count head is one byte below 0x70 digits, and at most 10 (nine base-254 digits of a 64-bit
// count) from there on.
inline constexpr std::size_t small_count_limit = 0x70;
inline constexpr std::size_t longest_count_head = 10;

// Where the bytes go. Unchecked when the caller gave room for the most a line can need (the
// usual case, no test per byte); checked otherwise, counting what would not fit.
template <bool checked>
struct sink {
    unsigned char* out;
    std::size_t capacity;
    std::size_t length;
};

template <bool checked>
inline void put(sink<checked>& s, unsigned char c) {
    if constexpr (checked) {
        if (s.length < s.capacity) s.out[s.length] = c;
    } else {
        s.out[s.length] = c;
    }
    ++s.length;
}

// The head of a run of `count` significant digits: 0x81 + count below 0x70, else 0xF0 + k and
// the count's k base-254 digits (each plus one). A larger count makes a larger head, so the
// digits that follow line up only against as many; every head is above number_zero.
template <bool checked>
void put_count_head(sink<checked>& s, std::size_t count) {
    constexpr std::size_t count_base = 254;
    if (count < small_count_limit) {
        put(s, static_cast<unsigned char>(number_zero + 1 + count));
        return;
    }
    unsigned char digits[16];
    unsigned k = 0;
    for (std::size_t rest = count; rest != 0; rest /= count_base) {
        digits[k++] = static_cast<unsigned char>(rest % count_base + 1);
    }
    put(s, static_cast<unsigned char>(0xF0 + k));
    while (k != 0) put(s, digits[--k]);
}


// The bytes [begin, end) of a line that a key covers, as its fields and characters place it
// (split at options.separator, or at the blanks of options.text).
struct extent {
    std::size_t begin;
    std::size_t end;
};
extent key_extent(const unsigned char* line, std::size_t length, const key_spec& key, const key_options& options);

// The same before an end that falls before the beginning (-k1.3,1 on "ab") is moved up to it.
extent key_bounds(const unsigned char* line, std::size_t length, const key_spec& key, const key_options& options);

// One line's field starts as its keys have found them so far, for a line compared by several
// keys: each key walks on from where the fields found before it end instead of from the line's
// start, so that k keys cost one pass over the line rather than k. `starts` (field f's first byte
// at f - 1, never empty) is the caller's, kept from line to line so that it is not allocated
// again; it holds at most one entry a byte of the line, and one.
struct line_fields {
    const unsigned char* line;
    std::size_t length;
    std::vector<std::size_t>* starts;
};

// The line's fields with only the first found, in `starts` (emptied first).
line_fields start_line_fields(const unsigned char* line, std::size_t length, std::vector<std::size_t>& starts);

// key_extent of the line `fields` holds, finding the fields it needs.
extent key_extent(line_fields& fields, const key_spec& key, const key_options& options);

// skip_blanks and the steps of finding a key's fields: key_fields.h.

inline std::size_t add_saturated(std::size_t a, std::size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// -g's key of [at, at + length): what strtold reads there, in a fixed length of its kind.
template <bool checked>
void put_general_number(sink<checked>& s, const unsigned char* at, std::size_t length);
inline constexpr std::size_t general_number_bytes = 13;

// -V's key of the bytes of [at, at + length) that `table` keeps (as it folds them): ends itself.
template <bool checked>
void put_version(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table& table);
std::size_t most_version_bytes(std::size_t length);

// -R's key of the bytes of [at, at + length) that `table` (one of rules.tables) keeps, as it
// folds them: a hash of them keyed by `seed`, in a fixed length.
template <bool checked>
void put_random(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table& table,
                const text_rules& rules, const random_seed& seed);
inline constexpr std::size_t random_key_bytes = 18;

// The locale's collation key of the bytes of [at, at + length) that `table` keeps (as it folds
// them; nullptr: all, as they are): their strxfrm image, NUL-separated pieces one after another
// as GNU sort compares them, in a code that ends with the caller's end mark (0x01) or the
// string's end. With `primary_only`, only the first piece's primary weights.
// A table of the ASCII characters' primary weights stands in for strxfrm where it can, made for
// the process's collation once enough keys have asked (collation_key.cpp).
template <bool checked>
void put_collated(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table* table,
                  bool primary_only);

// The process's collation has changed (keys/locale_rules.h adopts one): the ASCII table made for
// the one before, if any, no longer stands in for strxfrm. Called before any thread makes keys.
void collation_changed();

// strcoll's verdict on two byte strings that may hold NULs, compared piece by piece as GNU sort
// compares them.
int collate(const char* a, std::size_t la, const char* b, std::size_t lb);

}  // namespace keys::writing
