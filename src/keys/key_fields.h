// Where a key lies in its line, internal to the key encoders: the fields as blanks or the
// separator cut them, and each key's bytes from its start field and character to its end. The
// steps the encoders take for every key of every line are inline here; a line compared by several
// keys finds its fields through line_fields (key_writing.h), one pass over the line for all.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "keys/key_writing.h"

namespace keys::writing {

// The first byte at or after `at` that is no blank, or `length`.
inline std::size_t skip_blanks(const unsigned char* line, std::size_t length, std::size_t at, const text_rules& rules) {
    while (at < length && is_blank(rules, line[at])) ++at;
    return at;
}

// The eight bytes at `at`, read as one little-endian word: 0x80 in each byte that is `mark`, and
// in no other.
inline std::uint64_t marks_in_word(const unsigned char* at, unsigned char mark) {
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FU;
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    const std::uint64_t x = word ^ (0x0101010101010101U * mark);
    return ~(((x & lows) + lows) | x | lows);
}

// The first byte at or after `at` that is `mark`, or `length`: eight bytes a step, as a late
// field of a wide line is most of the line to pass over. Inline rather than memchr: fields are
// often a few bytes apart, and a call for each took a late field's sort from 71 to 83 ms.
inline std::size_t find_byte(const unsigned char* line, std::size_t length, std::size_t at, unsigned char mark) {
    if constexpr (std::endian::native == std::endian::little) {
        while (length - at >= 8) {
            const std::uint64_t zeros = marks_in_word(line + at, mark);
            if (zeros != 0) return at + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
            at += 8;
        }
    }
    while (at < length && line[at] != mark) ++at;
    return at;
}

// The byte after the `count`-th `mark` at or after `at`, or `length` where there are fewer: the
// marks of eight bytes are counted at once, so that a late field is reached without stopping at
// every separator before it.
inline std::size_t after_marks(const unsigned char* line, std::size_t length, std::size_t at, unsigned char mark,
                               std::size_t count) {
    if (count == 0) return at;
    if constexpr (std::endian::native == std::endian::little) {
        while (length - at >= 8) {
            std::uint64_t zeros = marks_in_word(line + at, mark);
            // The marks' count, one bit a byte summed into the top byte: the baseline x86-64 has
            // no popcount instruction, and std::popcount calls out for one.
            const auto found = static_cast<std::size_t>(((zeros >> 7) * 0x0101010101010101U) >> 56);
            if (found < count) {
                count -= found;
                at += 8;
                continue;
            }
            for (; count > 1; --count) zeros &= zeros - 1;
            return at + static_cast<std::size_t>(std::countr_zero(zeros)) / 8 + 1;
        }
    }
    for (; at < length; ++at) {
        if (line[at] == mark && --count == 0) return at + 1;
    }
    return length;
}

// The first byte of the field after the one that begins at `at` (`length` past the last).
// Without a separator a field is its leading blanks and the non-blanks after them.
inline std::size_t next_field_begin(const unsigned char* line, std::size_t length, std::size_t at, int separator,
                                    const text_rules& rules) {
    if (separator < 0) {
        at = skip_blanks(line, length, at, rules);
        while (at < length && !is_blank(rules, line[at])) ++at;
        return at;
    }
    at = find_byte(line, length, at, static_cast<unsigned char>(separator));
    return at == length ? length : at + 1;
}

// Where field `field` begins, from the fields found so far, finding those up to it that are not:
// each byte of the line is passed over once however many keys ask, in whatever order. Once a
// field begins at the line's end, so does every later one, and the table grows no further.
std::size_t find_field_begin(line_fields& fields, std::size_t field, int separator, const text_rules& rules);

inline std::size_t field_begin(line_fields& fields, std::size_t field, int separator, const text_rules& rules) {
    std::vector<std::size_t>& starts = *fields.starts;
    // Field 0 wraps round to the slow path, which takes it for the first.
    if (field - 1 < starts.size()) return starts[field - 1];
    // Keys in the order of their fields each ask for the next field, one step on.
    if (field - 1 == starts.size() && starts.back() < fields.length) {
        const std::size_t next = next_field_begin(fields.line, fields.length, starts.back(), separator, rules);
        starts.push_back(next);
        return next;
    }
    return find_field_begin(fields, field, separator, rules);
}

inline std::size_t field_end(const unsigned char* line, std::size_t length, std::size_t at, int separator,
                             const text_rules& rules) {
    if (separator < 0) {
        at = skip_blanks(line, length, at, rules);
        while (at < length && !is_blank(rules, line[at])) ++at;
    } else {
        at = find_byte(line, length, at, static_cast<unsigned char>(separator));
    }
    return at;
}

// Where field `field` ends, from where the next begins: without a separator there, and with one
// just before the separator that ends it, so that the next key need not find it again.
inline std::size_t field_end(line_fields& fields, std::size_t field, int separator, const text_rules& rules) {
    const std::size_t at = field_begin(fields, field, separator, rules);
    // A field that begins at the end is the last there is (field + 1 might not be counted).
    if (at == fields.length) return at;
    const std::size_t next = field_begin(fields, field + 1, separator, rules);
    if (separator < 0) return next;
    return fields.line[next - 1] == static_cast<unsigned char>(separator) ? next - 1 : next;
}

inline std::size_t add_clamped(std::size_t at, std::size_t offset, std::size_t length) {
    return offset >= length - at ? length : at + offset;
}

// Character offsets count on past the field's end (up to the line's), and skipping blanks for
// 'b' goes on past an empty field too, as GNU sort does. `begin_of(field)` is where a field
// begins, `end_of(field)` where it ends.
template <typename FieldBegin, typename FieldEnd>
inline extent bounds_from(const unsigned char* line, std::size_t length, const key_spec& key,
                          const key_options& options, FieldBegin&& begin_of, FieldEnd&& end_of) {
    const text_rules& rules = *options.text;
    std::size_t begin = begin_of(key.start_field);
    if (key.start_skips_blanks) begin = skip_blanks(line, length, begin, rules);
    begin = add_clamped(begin, key.start_char - 1, length);
    std::size_t end = length;
    if (key.end_field != 0) {
        if (key.end_char == 0) {
            end = end_of(key.end_field);
        } else {
            end = begin_of(key.end_field);
            if (key.end_skips_blanks) end = skip_blanks(line, length, end, rules);
            end = add_clamped(end, key.end_char, length);
        }
    }
    return {begin, end};
}

inline extent bounds_in(line_fields& fields, const key_spec& key, const key_options& options) {
    const int separator = options.separator;
    const text_rules& rules = *options.text;
    return bounds_from(
        fields.line, fields.length, key, options,
        [&](std::size_t field) { return field_begin(fields, field, separator, rules); },
        [&](std::size_t field) { return field_end(fields, field, separator, rules); });
}

// key_extent of a line's fields, inlined in the loop that finds each key of a line.
inline extent extent_in(line_fields& fields, const key_spec& key, const key_options& options) {
    const extent bounds = bounds_in(fields, key, options);
    return {bounds.begin, bounds.end < bounds.begin ? bounds.begin : bounds.end};
}

}  // namespace keys::writing
