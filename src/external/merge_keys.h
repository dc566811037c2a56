// The keys a merge orders lines by where the sort flags cannot say their order (rowsort's keys):
// the key maker, set once before any merge; a line's key, made into a buffer that grows to hold
// it; and the one order of two keys, which the merge and the search for its slices both follow.
// Reports failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "external/run_reading.h"

namespace external {

// The byte string a line sorts by, written into out[0, capacity) and its length returned, as
// keys::encode_key does; a length beyond the capacity asks for that much room. When set (once,
// before any merge), the merge compares lines by these strings, equal strings by run, and its
// slices are cut by them too, all lines of one key in one slice (merge_split.h).
using line_key_maker = std::size_t (*)(const char* line, std::size_t length, char* out, std::size_t capacity);
extern line_key_maker merge_line_key;

// The merge key of [line, line + length) into `key`, grown as it must, its length in *key_length.
read_status make_line_key(const char* line, std::uint64_t length, byte_buffer& key, std::size_t* key_length);

// Bytes as unsigned values, then a key that is a prefix of the other first: <0, 0 or >0.
inline int compare_line_keys(const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
    const std::size_t shorter = a_length < b_length ? a_length : b_length;
    const int common = shorter == 0 ? 0 : std::memcmp(a, b, shorter);
    if (common != 0) return common;
    return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

}  // namespace external
