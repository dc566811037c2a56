#include "keys/key_writing.h"

#include <array>

// -V's key. GNU's version order (its manual's "Version sort ordering"): the empty string, ".",
// ".." and the strings that begin with a dot come first, in that order; two other strings are
// compared without their file suffixes (a tail matching (\.[A-Za-z~][A-Za-z0-9~]*)*$), and only
// when those parts tie, whole. Each comparison splits a string into runs of non-digits and
// runs of digits, alternately: non-digits compare byte by byte with '~' below the run's end,
// the end below letters, letters below every other byte; digits compare as numbers (none as 0).
//
// The key is a class byte (0x01 to 0x05 for the five groups above), then for the last two
// groups the version string of the suffix-less part and that of the whole. A version string is,
// for every pair of runs, the non-digits' codes, the run end 0x03, the digits as a count head
// and the significant digits; then 0x03 again as its end. After a run of digits the next byte
// is a non-digit's code or the end, and a run's end meets a non-digit's code, never the other
// end: so one byte serves as both, '~' (0x02) sorts below it, and a string that ends sorts
// below one that goes on but for '~', as GNU has it. A string ending in zeros after its last
// non-digits ends as one without them, so "a" and "a0" are equal keys, as they are for GNU.

namespace keys::writing {
namespace {

constexpr unsigned char class_empty = 0x01;
constexpr unsigned char class_dot = 0x02;
constexpr unsigned char class_dot_dot = 0x03;
constexpr unsigned char class_hidden = 0x04;
constexpr unsigned char class_other = 0x05;
constexpr unsigned char tilde_code = 0x02;
constexpr unsigned char run_end = 0x03;

// The code of each non-digit byte: '~', then the letters in byte order, then every other byte in
// byte order. Digits get none.
constexpr std::array<unsigned char, 256> make_codes() {
    std::array<unsigned char, 256> codes{};
    unsigned next = run_end + 1;
    for (unsigned c = 0; c < 256; ++c) {
        if (is_letter(static_cast<unsigned char>(c))) codes[c] = static_cast<unsigned char>(next++);
    }
    for (unsigned c = 0; c < 256; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        if (c != '~' && !is_letter(byte) && !is_digit(byte)) codes[c] = static_cast<unsigned char>(next++);
    }
    codes['~'] = tilde_code;
    return codes;
}

constexpr std::array<unsigned char, 256> codes = make_codes();
static_assert(codes[0xFF] <= 0xFE, "every code is a byte of the encoding");

inline bool is_suffix_body(unsigned char c) { return is_letter(c) || is_digit(c) || c == '~'; }

// The version string of the kept bytes of [at, at + length).
template <bool checked>
void put_version_string(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table& table) {
    std::size_t i = 0;
    for (;;) {
        for (; i < length; ++i) {
            const std::uint16_t c = table[at[i]];
            if (c == dropped) continue;
            if (is_digit(static_cast<unsigned char>(c))) break;
            put(s, codes[c]);
        }
        put(s, run_end);
        const std::size_t digits_begin = i;
        std::size_t significant = 0;
        for (; i < length; ++i) {
            const std::uint16_t c = table[at[i]];
            if (c == dropped) continue;
            if (!is_digit(static_cast<unsigned char>(c))) break;
            if (significant != 0 || c != '0') ++significant;
        }
        put_count_head(s, significant);
        bool leading = true;
        for (std::size_t d = digits_begin; d < i; ++d) {
            const std::uint16_t c = table[at[d]];
            if (c == dropped || (leading && c == '0')) continue;
            leading = false;
            put(s, static_cast<unsigned char>(c));
        }
        if (i == length) break;
    }
    put(s, run_end);
}

// Where the file suffix of the kept bytes begins: the dot of its first part, or `length`.
std::size_t suffix_begin(const unsigned char* at, std::size_t length, const text_table& table) {
    std::size_t suffix = length;
    for (std::size_t i = length;;) {
        std::size_t body_first = i;  // the first kept byte of the part's body
        std::size_t j = i;
        for (; j > 0; --j) {
            const std::uint16_t c = table[at[j - 1]];
            if (c == dropped) continue;
            if (!is_suffix_body(static_cast<unsigned char>(c))) break;
            body_first = j - 1;
        }
        if (body_first == i || j == 0 || table[at[j - 1]] != '.') return suffix;
        const auto first = static_cast<unsigned char>(table[at[body_first]]);
        if (!is_letter(first) && first != '~') return suffix;
        suffix = i = j - 1;
    }
}

}  // namespace

template <bool checked>
void put_version(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table& table) {
    unsigned char first[3];
    unsigned kept = 0;
    for (std::size_t i = 0; i < length && kept < 3; ++i) {
        const std::uint16_t c = table[at[i]];
        if (c != dropped) first[kept++] = static_cast<unsigned char>(c);
    }
    if (kept == 0) return put(s, class_empty);
    if (first[0] == '.' && kept == 1) return put(s, class_dot);
    if (first[0] == '.' && first[1] == '.' && kept == 2) return put(s, class_dot_dot);
    put(s, first[0] == '.' ? class_hidden : class_other);
    put_version_string(s, at, suffix_begin(at, length, table), table);
    put_version_string(s, at, length, table);
}

template void put_version<false>(sink<false>&, const unsigned char*, std::size_t, const text_table&);
template void put_version<true>(sink<true>&, const unsigned char*, std::size_t, const text_table&);

// One version string of n bytes: a code per non-digit and a byte per digit (n), a run end and a
// count head per pair of runs (at most n / 2 + 1 pairs, as every pair but the first begins with
// a non-digit and every pair but the last holds a digit), up to nine more head bytes per run of
// 0x70 digits or more, and the end. Two of them and the class byte.
std::size_t most_version_bytes(std::size_t length) {
    const std::size_t pairs = length / 2 + 1;
    std::size_t one = add_saturated(length, add_saturated(pairs, pairs));
    one = add_saturated(one, (length / small_count_limit) * (longest_count_head - 1));
    one = add_saturated(one, 1);
    return add_saturated(add_saturated(one, one), 1);
}

}  // namespace keys::writing
