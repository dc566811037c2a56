// What the key encoders of src/keys/ share, internal to them: the sink they write into, the
// bytes the locale counts as blanks (text_rules, the C locale's until locale_rules.h sets them
// from the environment) and digits, the tables -d, -i and -f read text through, the count head
// that begins a run of digits, and where a key lies in its line. The encoding itself is
// described at the top of key_encoding.cpp; every order's key follows it (bytes 0x01 to 0xFE,
// self-delimiting or ended by the caller's end mark).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "keys/key_options.h"

namespace keys::writing {

inline constexpr unsigned char end_low = 0x01;
inline constexpr unsigned char number_zero = 0x80;

// The C locale's blanks, with the newline that lines hold under -z.
constexpr bool is_c_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What -d, -i and -f make of each byte: the byte it compares as, or `dropped`. -d keeps blanks
// (the newline among them) and alphanumerics; with -d, -i adds nothing (GNU keeps the tab and
// the newline under -di as under -d).
inline constexpr std::uint16_t dropped = 0x100;
using text_table = std::array<std::uint16_t, 256>;

constexpr text_table make_table(bool dictionary, bool nonprinting, bool fold) {
    text_table table{};
    for (unsigned c = 0; c < 256; ++c) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool keep = true;
        if (dictionary) {
            keep = alphanumeric || c == ' ' || c == '\t' || c == '\n';
        } else if (nonprinting) {
            keep = c >= 0x20 && c <= 0x7E;
        }
        unsigned to = c;
        if (fold && c >= 'a' && c <= 'z') to = c - 'a' + 'A';
        table[c] = keep ? static_cast<std::uint16_t>(to) : dropped;
    }
    return table;
}

// How the locale reads text, byte by byte as GNU sort does (in a UTF-8 locale no byte above
// 0x7F is a letter, a blank or printable, and -f folds only ASCII). Set once before any key is
// made; the C locale's until then.
struct text_rules {
    // The blanks that split fields and that -b, -n, -h and -M skip: the locale's, and the
    // newline, which lines hold under -z.
    std::array<bool, 256> blank{};
    // Indexed by dictionary + 2 * nonprinting + 4 * fold; the first is the identity.
    std::array<text_table, 8> tables{};
    unsigned char decimal_point = '.';
    // The byte -n passes over among a number's integer digits; -h's suffix is looked for past it
    // only between two digits, and only when the locale names one (suffix_separator >= 0).
    unsigned char number_separator = 0x80;
    int suffix_separator = -1;
    // -M's names, folded to upper case as the line's bytes are, JAN to DEC.
    std::array<std::array<unsigned char, 16>, 12> months{};
    std::array<unsigned char, 12> month_lengths{};
    // Text compares by the locale's collation (collation_key.cpp), not by its bytes.
    bool collates = false;
};

constexpr text_rules c_text_rules() {
    text_rules rules;
    for (unsigned c = 0; c < 256; ++c) rules.blank[c] = is_c_blank(static_cast<unsigned char>(c));
    for (unsigned t = 0; t < 8; ++t) rules.tables[t] = make_table((t & 1) != 0, (t & 2) != 0, (t & 4) != 0);
    constexpr char names[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    for (unsigned m = 0; m < 12; ++m) {
        for (unsigned k = 0; k < 3; ++k) rules.months[m][k] = static_cast<unsigned char>(names[3 * m + k]);
        rules.month_lengths[m] = 3;
    }
    return rules;
}

inline text_rules rules = c_text_rules();

inline bool is_blank(unsigned char c) { return rules.blank[c]; }

inline const text_table& table_for(bool dictionary, bool nonprinting, bool fold) {
    return rules.tables[(dictionary ? 1u : 0u) + (nonprinting ? 2u : 0u) + (fold ? 4u : 0u)];
}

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


// The bytes [begin, end) of a line that a key covers, as its fields and characters place it.
struct extent {
    std::size_t begin;
    std::size_t end;
};
extent key_extent(const unsigned char* line, std::size_t length, const key_spec& key, int separator);

// The same before an end that falls before the beginning (-k1.3,1 on "ab") is moved up to it.
extent key_bounds(const unsigned char* line, std::size_t length, const key_spec& key, int separator);

// The first byte at or after `at` that is no blank, or `length`.
std::size_t skip_blanks(const unsigned char* line, std::size_t length, std::size_t at);

inline std::size_t add_saturated(std::size_t a, std::size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// -g's key of [at, at + length): what strtold reads there, in a fixed length of its kind.
template <bool checked>
void put_general_number(sink<checked>& s, const unsigned char* at, std::size_t length);
inline constexpr std::size_t general_number_bytes = 13;

// -V's key of the bytes of [at, at + length) that `table` keeps (as it folds them): ends itself.
template <bool checked>
void put_version(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table& table);
std::size_t most_version_bytes(std::size_t length);

// -R's key of the bytes of [at, at + length) that `table` keeps (as it folds them): a keyed hash
// of them (keyed by set_random_seed) in a fixed length.
template <bool checked>
void put_random(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table& table);
inline constexpr std::size_t random_key_bytes = 18;

// The locale's collation key of the bytes of [at, at + length) that `table` keeps (as it folds
// them; nullptr: all, as they are): their strxfrm image, NUL-separated pieces one after another
// as GNU sort compares them, in a code that ends with the caller's end mark (0x01) or the
// string's end. With `primary_only`, only the first piece's primary weights.
template <bool checked>
void put_collated(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table* table,
                  bool primary_only);

// Makes the table of ASCII characters' primary weights that put_collated uses in place of strxfrm
// where the locale allows it; called once the locale is set.
void prepare_ascii_primary_weights();

// strcoll's verdict on two byte strings that may hold NULs, compared piece by piece as GNU sort
// compares them.
int collate(const char* a, std::size_t la, const char* b, std::size_t lb);

}  // namespace keys::writing
