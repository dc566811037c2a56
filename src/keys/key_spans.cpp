#include "keys/key_spans.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keys/key_fields.h"
#include "keys/key_writing.h"

namespace keys {
namespace {

using namespace writing;

// -n's number as GNU sort marks it: an optional '-', digits, an optional decimal point and
// digits, with at least one digit. A locale's thousands separator counts between two digits; the
// C locale's stand-in, which the comparison passes over anywhere among the digits (0x80), is not
// marked: "1\x80" "2" is compared as 12 and marked as 1.
std::size_t number_end(const unsigned char* at, std::size_t begin, std::size_t end, const text_rules& rules) {
    std::size_t i = begin;
    if (i < end && at[i] == '-') ++i;
    const std::size_t integer_begin = i;
    const bool marks_separator = rules.suffix_separator >= 0;
    while (i < end) {
        if (is_digit(at[i])) {
            ++i;
        } else if (marks_separator && at[i] == rules.number_separator && i > integer_begin && i + 1 < end &&
                   is_digit(at[i + 1])) {
            i += 2;
        } else {
            break;
        }
    }
    bool has_digits = i > integer_begin;
    if (i < end && at[i] == rules.decimal_point) {
        std::size_t fraction = i + 1;
        while (fraction < end && is_digit(at[fraction])) ++fraction;
        if (has_digits || fraction > i + 1) {
            has_digits = true;
            i = fraction;
        }
    }
    return has_digits ? i : begin;
}

// -h's: -n's, and the suffix letter right after it when there is one (k or K, M, G, T, P, E, Z,
// Y, never folded by -f).
std::size_t human_number_end(const unsigned char* at, std::size_t begin, std::size_t end, const text_rules& rules) {
    const std::size_t number = number_end(at, begin, end, rules);
    if (number == begin || number == end) return number;
    const bool suffix = at[number] != '\0' && std::strchr("kKMGTPEZY", at[number]) != nullptr;
    return suffix ? number + 1 : number;
}

// -g's: what strtold reads, which ends at a NUL as the comparison's copy does.
std::size_t general_number_end(const unsigned char* at, std::size_t begin, std::size_t end) {
    std::size_t length = end - begin;
    const void* nul = std::memchr(at + begin, '\0', length);
    if (nul != nullptr) length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (at + begin));
    const std::string copy(reinterpret_cast<const char*>(at + begin), length);
    char* stop = nullptr;
    static_cast<void>(std::strtold(copy.c_str(), &stop));
    return begin + static_cast<std::size_t>(stop - copy.c_str());
}

// -M's: a month's name as the locale abbreviates it, in any case, as the comparison reads it.
std::size_t month_end(const unsigned char* at, std::size_t begin, std::size_t end, const text_rules& rules) {
    const text_table& fold = table_for(rules, false, false, true);
    for (std::size_t m = 0; m < 12; ++m) {
        const std::size_t name_length = rules.month_lengths[m];
        if (end - begin < name_length) continue;
        std::size_t k = 0;
        while (k < name_length && fold[at[begin + k]] == rules.months[m][k]) ++k;
        if (k == name_length) return begin + name_length;
    }
    return begin;
}

// Blanks from `at` on, up to the key's end `limit` or, past it (a key that ends before it
// begins), up to the line's end, as GNU sort skips them when it compares.
std::size_t skip_to_limit(const unsigned char* line, std::size_t length, std::size_t at, std::size_t limit,
                          const text_rules& rules) {
    while (at < length && at != limit && is_blank(rules, line[at])) ++at;
    return at;
}

// The part of `bounds` that `order` reads: all of it for text; for a number or a month, what it
// finds after the blanks that begin it. `skips_blanks`: the blanks at its beginning are not yet
// passed over. GNU sort marks the blanks a 'b' key skips as skipped up to the line's next
// non-blank, wherever the key ends, but for a key from the line's very start (-k1b, -k1.1b):
// those it skips only up to the key's end.
key_span read_part(const unsigned char* line, std::size_t length, extent bounds, const ordering_options& order,
                   const text_rules& rules, bool skips_blanks) {
    const bool numeric = order.numeric || order.human_numeric || order.general_numeric;
    std::size_t begin = bounds.begin;
    if (skips_blanks || numeric || order.month) begin = skip_to_limit(line, length, begin, bounds.end, rules);
    const std::size_t end = bounds.end < begin ? begin : bounds.end;
    if (!numeric && !order.month) return {begin, end};
    std::size_t part_end = begin;
    if (order.numeric) part_end = number_end(line, begin, end, rules);
    if (order.human_numeric) part_end = human_number_end(line, begin, end, rules);
    if (order.general_numeric) part_end = general_number_end(line, begin, end);
    if (order.month) part_end = month_end(line, begin, end, rules);
    return {begin, part_end};
}

}  // namespace

void compared_spans(const char* line, std::size_t length, const key_options& options,
                    std::vector<key_span>& spans) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line);
    spans.clear();
    if (options.keys.empty()) {
        const std::size_t begin = options.global_skips_blanks ? skip_blanks(bytes, length, 0, *options.text) : 0;
        spans.push_back(read_part(bytes, length, {begin, length}, options.global, *options.text, false));
        return;
    }
    thread_local std::vector<std::size_t> starts;
    line_fields fields = start_line_fields(bytes, length, starts);
    for (key_spec key : options.keys) {
        const bool skips_as_it_compares = key.start_skips_blanks && key.start_field == 1 && key.start_char == 1;
        if (skips_as_it_compares) key.start_skips_blanks = false;
        spans.push_back(read_part(bytes, length, bounds_in(fields, key, options), key.order, *options.text,
                                  skips_as_it_compares));
    }
}

}  // namespace keys
