#include "keys/key_encoding.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "keys/key_fields.h"
#include "keys/key_writing.h"

// The encoding. Every key is written as a self-delimiting string over the bytes 0x01 to 0xFE, in
// ascending form first:
//
// Text (after -d/-i drop bytes and -f folds): a byte from 0x03 to 0xFD is itself; 0x00, 0x01 and
// 0x02 become 0x02 followed by the byte plus one, 0xFE and 0xFF become 0xFE followed by 1 or 2.
// The codes are prefix-free and ordered as the bytes are, and the key ends with 0x01, below the
// first byte of every code: a key that is a prefix of another sorts first, as it must, and two
// keys that are equal end at the same place, so the next key's bytes are compared in step. Text
// in UTF-8 (which never holds 0xFE or 0xFF) copies as itself but for the controls 0x00 to 0x02.
// Under a locale's collation a text key is instead its strxfrm image (collation_key.cpp), in a
// code that is prefix-free and ends with the same 0x01 mark.
//
// Numbers: zero (however written: "-0", "0.0", "-", "", "+5") is the single byte 0x80. A
// positive number is a head giving the count n of digits before the point (leading zeros
// dropped, so n = 0 below 1): 0x81 + n while n < 0x70, else 0xF0 + k followed by n's k base-254
// digits (each plus one); then the digits themselves, the fraction's with its trailing zeros
// dropped, then 0x01. More integer digits means a larger head, the same count lines the digits
// up so that their bytes compare as the values do, and the dropped zeros make equal values equal
// strings. A negative number is its magnitude's string, end mark included, with every byte x
// turned into 0xFF - x.
//
// Turning every byte of a prefix-free string (end mark included) into 0xFF - x reverses its
// order against every other such string, and stays within 0x01 to 0xFE: that is how negative
// numbers and -r keys are written. Their end marks become 0xFE, above every code, so a prefix
// then sorts last. The last key of a line drops its 0x01 end mark when it has one: the end of
// the string sorts before every byte just as the mark does. So without -d -f -i -n -r the whole
// line key is a copy of the line when it holds no escaped byte. A reversed negative number is
// turned twice, back to its magnitude's string. No byte of the result is 0x00.
//
// The other orders: -h is -n's number with its suffix's tier byte (0x81 for none, 0x82 for K,
// up to 0x89 for Y) before the count head, so a suffix outranks a value. -M is one byte, 0x01
// for an unknown month, then 0x02 to 0x0D. -g (general_numeric_key.cpp) is a class byte and a
// fixed-length image of the long double strtold reads. -V (version_key.cpp) is a class byte and
// two strings that end themselves. -R (random_key.cpp) is a keyed hash of the text -d, -i and -f
// leave, in a fixed length; it outranks -V, the one way of comparing GNU sort takes beside it.
// None of these needs the 0x01 end mark.

namespace keys {
namespace {

using namespace writing;

constexpr unsigned char escape_low = 0x02;
constexpr unsigned char escape_high = 0xFE;

// The most bytes a number adds to its digits: a -h suffix's tier, the count head, the end mark.
constexpr std::size_t number_overhead = 1 + longest_count_head + 1;

template <bool checked>
inline void put_text_byte(sink<checked>& s, unsigned char c) {
    if (static_cast<unsigned char>(c - 3) <= 0xFD - 3) {
        put(s, c);
    } else if (c < 3) {
        put(s, escape_low);
        put(s, static_cast<unsigned char>(c + 1));
    } else {
        put(s, escape_high);
        put(s, static_cast<unsigned char>(c - 0xFD));
    }
}

template <bool checked>
void put_text(sink<checked>& s, const unsigned char* at, std::size_t length, const ordering_options& order,
              const text_rules& rules, bool primary_only) {
    const bool as_is = !order.dictionary && !order.nonprinting && !order.fold;
    if (rules.collates) {
        put_collated(s, at, length,
                     as_is ? nullptr : &table_for(rules, order.dictionary, order.nonprinting, order.fold),
                     primary_only);
        return;
    }
    if (as_is) {
        for (std::size_t i = 0; i < length; ++i) put_text_byte(s, at[i]);
        return;
    }
    const text_table& table = table_for(rules, order.dictionary, order.nonprinting, order.fold);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint16_t to = table[at[i]];
        if (to != dropped) put_text_byte(s, static_cast<unsigned char>(to));
    }
}

// What a key's ascending string turned out to be: whether it is a negative number (written
// flipped) and whether it needs an end mark (every key but zero does).
struct key_shape {
    bool negative = false;
    bool needs_end = true;
};

// The leading number of [at, at + length) as -n reads it: blanks, an optional '-', digits, an
// optional decimal point ('.' in the C locale) and digits; no '+', no exponent. The locale's
// thousands separator (GNU sort under LC_ALL=C takes the byte 0x80 for one) is passed over
// anywhere among the integer digits (before the first, after the last, several in a row), and
// ends the fraction. A number that is
// not zero begins with `tier` when it is not 0 (-h's suffix).
template <bool checked>
key_shape put_number(sink<checked>& s, const unsigned char* at, std::size_t length, const text_rules& rules,
                     unsigned char tier = 0) {
    std::size_t i = 0;
    while (i < length && is_blank(rules, at[i])) ++i;
    key_shape shape;
    if (i < length && at[i] == '-') {
        shape.negative = true;
        ++i;
    }
    const std::size_t integer_begin = i;
    std::size_t count = 0;
    const unsigned char thousands_mark = rules.number_separator;
    for (; i < length; ++i) {
        if (is_digit(at[i])) {
            if (count != 0 || at[i] != '0') ++count;
        } else if (at[i] != thousands_mark) {
            break;
        }
    }
    const std::size_t integer_end = i;
    std::size_t fraction_begin = i;
    std::size_t fraction_end = i;
    if (i < length && at[i] == rules.decimal_point) {
        fraction_begin = ++i;
        while (i < length && is_digit(at[i])) ++i;
        fraction_end = i;
        while (fraction_end > fraction_begin && at[fraction_end - 1] == '0') --fraction_end;
    }
    if (count == 0 && fraction_end == fraction_begin) {
        put(s, number_zero);
        return {false, false};
    }
    if (tier != 0) put(s, tier);
    put_count_head(s, count);
    bool leading = true;
    for (std::size_t d = integer_begin; d < integer_end; ++d) {
        if (at[d] == thousands_mark || (leading && at[d] == '0')) continue;
        leading = false;
        put(s, at[d]);
    }
    for (std::size_t d = fraction_begin; d < fraction_end; ++d) put(s, at[d]);
    return shape;
}

// -h: -n's number, and before its digits the tier of the suffix letter right after them (none,
// then k or K, M, G, T, P, E, Z, Y), so that the suffix decides before the value and the sign
// before both; zero is zero whatever its suffix. GNU sort looks for the letter after the plain
// digits, the point and its digits: in the C locale a thousands separator among them leaves the
// number without a suffix; a locale's own separator is passed over there between two digits
// (not first, last or twice in a row). R and Q are no suffixes to GNU sort 9.1. Under -f GNU folds the letter first, so
// that m is M there (and e is E: "1e3" is then a number of exas).
template <bool checked>
key_shape put_human_number(sink<checked>& s, const unsigned char* at, std::size_t length, bool fold,
                           const text_rules& rules) {
    static constexpr char suffixes[] = "KMGTPEZY";
    std::size_t i = 0;
    while (i < length && is_blank(rules, at[i])) ++i;
    if (i < length && at[i] == '-') ++i;
    const int separator = rules.suffix_separator;
    while (i < length && (is_digit(at[i]) || (at[i] == separator && i > 0 && is_digit(at[i - 1]) && i + 1 < length &&
                                              is_digit(at[i + 1])))) {
        ++i;
    }
    if (i < length && at[i] == rules.decimal_point) {
        ++i;
        while (i < length && is_digit(at[i])) ++i;
    }
    unsigned tier = 0;
    if (i < length) {
        const bool folded = at[i] == 'k' || (fold && at[i] >= 'a' && at[i] <= 'z');
        const auto letter = static_cast<unsigned char>(folded ? at[i] - 'a' + 'A' : at[i]);
        for (unsigned k = 0; k + 1 < sizeof suffixes; ++k) {
            if (static_cast<unsigned char>(suffixes[k]) == letter) tier = k + 1;
        }
    }
    return put_number(s, at, length, rules, static_cast<unsigned char>(number_zero + 1 + tier));
}

// -M: after blanks, a month's abbreviated name (the C locale's three letters, or the locale's)
// in any case, as one byte: 0x01 for none, then 0x02 for JAN to 0x0D for DEC.
template <bool checked>
void put_month(sink<checked>& s, const unsigned char* at, std::size_t length, const text_rules& rules) {
    const text_table& fold = table_for(rules, false, false, true);
    std::size_t i = 0;
    while (i < length && is_blank(rules, at[i])) ++i;
    unsigned month = 0;
    for (unsigned m = 0; m < 12 && month == 0; ++m) {
        const std::size_t name_length = rules.month_lengths[m];
        if (length - i < name_length) continue;
        std::size_t k = 0;
        while (k < name_length && fold[at[i + k]] == rules.months[m][k]) ++k;
        if (k == name_length) month = m + 1;
    }
    put(s, static_cast<unsigned char>(0x01 + month));
}

}  // namespace

namespace {

// True when the key compares by the locale's collation: a text key in a collating locale.
bool is_collated(const ordering_options& order, const text_rules& rules) {
    return rules.collates && !order.numeric && !order.human_numeric && !order.general_numeric && !order.month &&
           !order.version;
}

template <bool checked>
void put_key(sink<checked>& s, const unsigned char* at, std::size_t length, const ordering_options& order,
             const key_options& options, bool last, bool primary_only = false) {
    const text_rules& rules = *options.text;
    const std::size_t start = s.length;
    key_shape shape;
    if (order.random) {
        put_random(s, at, length, table_for(rules, order.dictionary, order.nonprinting, order.fold), rules,
                   options.seed);
        shape.needs_end = false;
    } else if (order.numeric) {
        shape = put_number(s, at, length, rules);
    } else if (order.human_numeric) {
        shape = put_human_number(s, at, length, order.fold, rules);
    } else if (order.general_numeric) {
        put_general_number(s, at, length);
        shape.needs_end = false;
    } else if (order.month) {
        put_month(s, at, length, rules);
        shape.needs_end = false;
    } else if (order.version) {
        put_version(s, at, length, table_for(rules, order.dictionary, order.nonprinting, order.fold));
        shape.needs_end = false;
    } else {
        put_text(s, at, length, order, rules, primary_only);
    }
    const bool flip = shape.negative != order.reverse;
    if (shape.needs_end && (flip || !last)) put(s, end_low);
    if (!flip) return;
    const std::size_t written = checked && s.length > s.capacity ? s.capacity : s.length;
    for (std::size_t i = start; i < written; ++i) s.out[i] = static_cast<unsigned char>(~s.out[i]);
}

std::size_t most_bytes_of_one(std::size_t length, const ordering_options& order, const text_rules& rules) {
    if (order.random) return random_key_bytes;
    if (order.numeric || order.human_numeric) return add_saturated(length, number_overhead);
    if (order.general_numeric) return general_number_bytes;
    if (order.month) return 1;
    if (order.version) return most_version_bytes(length);
    // A collation image has no bound known beforehand: such keys are always written checked.
    if (rules.collates) return SIZE_MAX;
    return add_saturated(add_saturated(length, length), 1);
}

template <bool checked>
std::size_t encode(const unsigned char* line, std::size_t length, const key_options& options,
                   unsigned char* out, std::size_t capacity) {
    sink<checked> s{out, capacity, 0};
    if (options.keys.empty()) {
        const std::size_t begin = options.global_skips_blanks ? skip_blanks(line, length, 0, *options.text) : 0;
        put_key(s, line + begin, length - begin, options.global, options, true);
        return s.length;
    }
    const key_spec& key = options.keys.front();
    const extent span = key_extent(line, length, key, options);
    put_key(s, line + span.begin, span.end - span.begin, key.order, options, true);
    return s.length;
}

// Several keys, from the line's field starts as they are found. Each key is written unchecked
// where the room left holds the most its own bytes can need, so that no bound over all the keys
// is summed beforehand for every line; the keys after one that did not fit are all checked.
std::size_t encode_keys(const unsigned char* line, std::size_t length, const key_options& options,
                        unsigned char* out, std::size_t capacity) {
    thread_local std::vector<std::size_t> starts;
    line_fields fields = start_line_fields(line, length, starts);
    const text_rules& rules = *options.text;
    sink<false> s{out, capacity, 0};
    const std::size_t count = options.keys.size();
    for (std::size_t k = 0; k < count; ++k) {
        const key_spec& key = options.keys[k];
        // The bytes as they are, escaped where they must be (put_key's text key, inlined here).
        const bool plain = compares_plain_bytes(key.order) && !rules.collates;
        const extent span = extent_in(fields, key, options);
        const std::size_t key_length = span.end - span.begin;
        const bool last = k + 1 == count;
        if (plain && s.length <= capacity && key_length < (capacity - s.length) / 2) {
            for (std::size_t i = 0; i < key_length; ++i) put_text_byte(s, line[span.begin + i]);
            if (!last) put(s, end_low);
        } else if (s.length <= capacity && most_bytes_of_one(key_length, key.order, rules) <= capacity - s.length) {
            put_key(s, line + span.begin, key_length, key.order, options, last);
        } else {
            sink<true> rest{out, capacity, s.length};
            put_key(rest, line + span.begin, key_length, key.order, options, last);
            s.length = rest.length;
        }
    }
    return s.length;
}

// The parts lines are compared by under a collation: the keys (or the one global key), numbered
// from 0, then the last resort, numbered as many.
std::size_t part_count(const key_options& options) { return options.keys.empty() ? 1 : options.keys.size(); }

const ordering_options& part_order(const key_options& options, std::size_t part) {
    return options.keys.empty() ? options.global : options.keys[part].order;
}

extent part_extent(line_fields& fields, const key_options& options, std::size_t part) {
    if (part == part_count(options)) return {0, fields.length};
    if (options.keys.empty()) {
        const std::size_t begin =
            options.global_skips_blanks ? skip_blanks(fields.line, fields.length, 0, *options.text) : 0;
        return {begin, fields.length};
    }
    return key_extent(fields, options.keys[part], options);
}

// The sort prefix (encode_collation_prefix) from part `first`: the parts up to the first collated
// one, of which the primary weights; where none is, the whole line's after them, when the last
// resort follows.
std::size_t encode_prefix(const unsigned char* line, std::size_t length, const key_options& options,
                          bool with_last_resort, std::size_t first, unsigned char* out, std::size_t capacity) {
    sink<true> s{out, capacity, 0};
    const std::size_t count = part_count(options);
    thread_local std::vector<std::size_t> starts;
    line_fields fields = start_line_fields(line, length, starts);
    for (std::size_t p = first; p < count; ++p) {
        const extent span = part_extent(fields, options, p);
        const bool last = p + 1 == count && !with_last_resort;
        put_key(s, line + span.begin, span.end - span.begin, part_order(options, p), options, last, true);
        if (is_collated(part_order(options, p), *options.text)) return s.length;
    }
    if (with_last_resort) {
        ordering_options whole;
        whole.reverse = options.global.reverse;
        put_key(s, line, length, whole, options, true, true);
    }
    return s.length;
}

}  // namespace

std::size_t encode_key(const char* line, std::size_t length, const key_options& options, char* out,
                       std::size_t capacity) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line);
    auto* to = reinterpret_cast<unsigned char*>(out);
    if (options.keys.size() > 1) return encode_keys(bytes, length, options, to, capacity);
    if (capacity >= most_key_bytes(length, options)) return encode<false>(bytes, length, options, to, capacity);
    return encode<true>(bytes, length, options, to, capacity);
}

std::size_t encode_collation_prefix(const char* line, std::size_t length, const key_options& options,
                                    bool with_last_resort, char* out, std::size_t capacity, std::size_t first_part) {
    return encode_prefix(reinterpret_cast<const unsigned char*>(line), length, options, with_last_resort, first_part,
                         reinterpret_cast<unsigned char*>(out), capacity);
}

int compare_key(const unsigned char* a, std::size_t la, const unsigned char* b, std::size_t lb,
                const ordering_options& order, const key_options& options) {
    if (is_collated(order, *options.text)) {
        int c = 0;
        if (!order.dictionary && !order.nonprinting && !order.fold) {
            c = collate(reinterpret_cast<const char*>(a), la, reinterpret_cast<const char*>(b), lb);
        } else {
            thread_local std::string kept_a;
            thread_local std::string kept_b;
            const text_table& table = table_for(*options.text, order.dictionary, order.nonprinting, order.fold);
            const auto keep = [&table](const unsigned char* at, std::size_t length, std::string& into) {
                into.clear();
                for (std::size_t i = 0; i < length; ++i) {
                    if (table[at[i]] != dropped) into.push_back(static_cast<char>(table[at[i]]));
                }
            };
            keep(a, la, kept_a);
            keep(b, lb, kept_b);
            c = collate(kept_a.data(), kept_a.size(), kept_b.data(), kept_b.size());
        }
        return order.reverse ? -c : c;
    }
    thread_local std::string key_a;
    thread_local std::string key_b;
    const auto encode_one = [&order, &options](const unsigned char* at, std::size_t length, std::string& into) {
        for (;;) {
            sink<true> s{reinterpret_cast<unsigned char*>(into.data()), into.size(), 0};
            put_key(s, at, length, order, options, false);
            if (s.length <= into.size()) {
                into.resize(s.length);
                return;
            }
            into.resize(s.length);
        }
    };
    key_a.resize(key_a.capacity());
    key_b.resize(key_b.capacity());
    encode_one(a, la, key_a);
    encode_one(b, lb, key_b);
    return key_a.compare(key_b);
}


std::size_t collated_part_from(const key_options& options, std::size_t first_part) {
    std::size_t p = first_part;
    while (p < part_count(options) && !is_collated(part_order(options, p), *options.text)) ++p;
    return p;
}

void collation_part_bytes(const char* line, std::size_t length, const key_options& options,
                          std::size_t part, std::size_t* begin, std::size_t* end) {
    thread_local std::vector<std::size_t> starts;
    line_fields fields = start_line_fields(reinterpret_cast<const unsigned char*>(line), length, starts);
    const extent span = part_extent(fields, options, part);
    *begin = span.begin;
    *end = span.end;
}

std::size_t most_key_bytes(std::size_t length, const key_options& options) {
    if (options.keys.empty()) return most_bytes_of_one(length, options.global, *options.text);
    std::size_t most = 0;
    for (const key_spec& key : options.keys) {
        most = add_saturated(most, most_bytes_of_one(length, key.order, *options.text));
    }
    return most;
}

}  // namespace keys
