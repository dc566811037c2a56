// How a locale reads text for rowsort's keys, byte by byte as GNU sort does: the bytes it counts
// as blanks, the tables -d, -i and -f read text through, -n's decimal point and thousands
// separator, -M's month names, and whether text compares by the locale's collation. Plain data:
// made once (c_locale_text_rules, or keys/locale_rules.h's from the environment), then
// read-only, and handed to every key encoder through the key options.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace keys {

// What -d, -i and -f make of each byte: the byte it compares as, or `dropped`.
inline constexpr std::uint16_t dropped = 0x100;
using text_table = std::array<std::uint16_t, 256>;

// The C locale's table: -d keeps blanks (the newline among them, which lines hold under -z) and
// alphanumerics; with -d, -i adds nothing (GNU keeps the tab and the newline under -di as under
// -d).
constexpr text_table make_c_table(bool dictionary, bool nonprinting, bool fold) {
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

// In a UTF-8 locale no byte above 0x7F is a letter, a blank or printable, and -f folds only
// ASCII: GNU sort reads each byte on its own, whatever the encoding.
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
    // The environment named a locale the machine lacks: the C locale's rules stand in (--debug
    // says so, as GNU sort does).
    bool locale_missing = false;
};

constexpr text_rules make_c_text_rules() {
    text_rules rules;
    for (unsigned c = 0; c < 256; ++c) rules.blank[c] = c == ' ' || c == '\t' || c == '\n';
    for (unsigned t = 0; t < 8; ++t) rules.tables[t] = make_c_table((t & 1) != 0, (t & 2) != 0, (t & 4) != 0);
    constexpr char names[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    for (unsigned m = 0; m < 12; ++m) {
        for (unsigned k = 0; k < 3; ++k) rules.months[m][k] = static_cast<unsigned char>(names[3 * m + k]);
        rules.month_lengths[m] = 3;
    }
    return rules;
}

// The C locale's rules: what key options read text by unless the front end gives others.
inline constexpr text_rules c_locale_text_rules = make_c_text_rules();

inline const text_table& table_for(const text_rules& rules, bool dictionary, bool nonprinting, bool fold) {
    return rules.tables[(dictionary ? 1u : 0u) + (nonprinting ? 2u : 0u) + (fold ? 4u : 0u)];
}

}  // namespace keys
