// Where a key lies in its line: the slow path of the field table, and the entry points for a
// line seen by one key (key_writing.h).
#include "keys/key_fields.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace keys::writing {

namespace {

// The last field a key of one line was found in, and where it begins: a key's end field is
// found on from its start field, not from the line's start again.
struct field_cursor {
    std::size_t field = 1;
    std::size_t at = 0;
};

// Where field `field` (from 1) begins, or `length` when the line has fewer.
std::size_t field_begin(const unsigned char* line, std::size_t length, field_cursor& cursor, std::size_t field,
                        int separator, const text_rules& rules) {
    if (field < cursor.field) cursor = field_cursor{};
    if (separator >= 0 && cursor.field < field) {
        cursor.at = after_marks(line, length, cursor.at, static_cast<unsigned char>(separator), field - cursor.field);
        cursor.field = field;
        return cursor.at;
    }
    while (cursor.field < field && cursor.at < length) {
        cursor.at = next_field_begin(line, length, cursor.at, separator, rules);
        ++cursor.field;
    }
    return cursor.at;
}

}  // namespace

std::size_t find_field_begin(line_fields& fields, std::size_t field, int separator, const text_rules& rules) {
    if (field <= 1) return 0;
    std::vector<std::size_t>& starts = *fields.starts;
    const unsigned char* const line = fields.line;
    const std::size_t length = fields.length;
    std::size_t at = starts.back();
    if (separator < 0) {
        const std::array<bool, 256>& blank = rules.blank;
        while (starts.size() < field && at < length) {
            while (at < length && blank[line[at]]) ++at;
            while (at < length && !blank[line[at]]) ++at;
            starts.push_back(at);
        }
    } else {
        const auto mark = static_cast<unsigned char>(separator);
        if constexpr (std::endian::native == std::endian::little) {
            // Every separator of eight bytes at once, each the start of the next field.
            constexpr std::uint64_t ones = 0x0101010101010101U;
            constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FU;
            const std::uint64_t pattern = ones * mark;
            while (starts.size() < field && length - at >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, line + at, 8);
                const std::uint64_t x = word ^ pattern;
                std::uint64_t zeros = ~(((x & lows) + lows) | x | lows);
                while (zeros != 0 && starts.size() < field) {
                    starts.push_back(at + static_cast<std::size_t>(std::countr_zero(zeros)) / 8 + 1);
                    zeros &= zeros - 1;
                }
                // Past the last field found, or on to the next eight bytes.
                at = zeros != 0 ? starts.back() : at + 8;
            }
            if (starts.size() >= field) return starts[field - 1];
        }
        while (starts.size() < field && at < length) {
            at = find_byte(line, length, at, mark);
            if (at < length) ++at;
            starts.push_back(at);
        }
    }
    return field <= starts.size() ? starts[field - 1] : length;
}

line_fields start_line_fields(const unsigned char* line, std::size_t length, std::vector<std::size_t>& starts) {
    starts.clear();
    starts.push_back(0);
    return {line, length, &starts};
}

extent key_bounds(const unsigned char* line, std::size_t length, const key_spec& key, const key_options& options) {
    const int separator = options.separator;
    const text_rules& rules = *options.text;
    field_cursor cursor;
    return bounds_from(
        line, length, key, options,
        [&](std::size_t field) { return field_begin(line, length, cursor, field, separator, rules); },
        [&](std::size_t field) {
            return field_end(line, length, field_begin(line, length, cursor, field, separator, rules), separator,
                             rules);
        });
}

extent key_extent(const unsigned char* line, std::size_t length, const key_spec& key, const key_options& options) {
    const extent bounds = key_bounds(line, length, key, options);
    return {bounds.begin, bounds.end < bounds.begin ? bounds.begin : bounds.end};
}

extent key_extent(line_fields& fields, const key_spec& key, const key_options& options) {
    return extent_in(fields, key, options);
}

}  // namespace keys::writing
