// How two lines compare: one value, made by the front end with the rest of its ordering and
// handed to every step that orders, merges, drops or checks lines, so that each compares them
// exactly as the chunks were sorted. Either the seed's rule of `sort_flags`, or a key maker whose
// keys decide wherever they differ and a tie rule for lines of equal keys. Pure: nothing here
// allocates or prints.
#pragma once

#include <cstddef>
#include <cstring>

namespace order {

// The byte string a line sorts by, written into out[0, capacity) and its length returned; a
// length beyond the capacity asks for that much room. `context` is the order's own.
using line_key_maker = std::size_t (*)(const void* context, const char* line, std::size_t length, char* out,
                                       std::size_t capacity);

// Two whole lines of equal keys compared: negative, zero or positive. Zero leaves them in input
// (or run) order, and -u keeps the first.
using line_tie_rule = int (*)(const void* context, const char* a, std::size_t a_length, const char* b,
                              std::size_t b_length);

struct line_order {
    unsigned sort_flags = 0;        // with no key maker: lines compare by the rule of these flags
    line_key_maker key = nullptr;   // set: lines compare by these keys, equal keys by `ties`
    line_tie_rule ties = nullptr;   // null: lines of equal keys are equal
    const void* context = nullptr;  // given to `key` and `ties`
};

inline bool keyed(const line_order& order) { return order.key != nullptr; }

// Bytes as unsigned values, then a key that is a prefix of the other first: <0, 0 or >0.
inline int compare_line_keys(const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
    const std::size_t shorter = a_length < b_length ? a_length : b_length;
    const int common = shorter == 0 ? 0 : std::memcmp(a, b, shorter);
    if (common != 0) return common;
    return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

// Two keyed lines, given with their keys, as the order puts them: by key, equal keys by the tie
// rule.
inline int compare_keyed_lines(const line_order& order, const char* a_key, std::size_t a_key_length, const char* a,
                               std::size_t a_length, const char* b_key, std::size_t b_key_length, const char* b,
                               std::size_t b_length) {
    const int verdict = compare_line_keys(a_key, a_key_length, b_key, b_key_length);
    if (verdict != 0 || order.ties == nullptr) return verdict;
    return order.ties(order.context, a, a_length, b, b_length);
}

}  // namespace order
