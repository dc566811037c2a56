// Two lines compared as GNU sort compares them in a collating locale, where a sort prefix
// (keys/key_encoding.h, encode_collation_prefix) leaves them tied: key by key, each by
// keys::compare_key, then the whole lines by strcoll. The keys' bytes may be found once for a line
// that a run of tied lines compares many times. Nothing prints, nothing fails.
#pragma once

#include <cstddef>

#include "keys/key_options.h"

namespace keys {

// Two lines compared as GNU sort compares them in a collating locale: key by key (strcoll for
// those that collate, the other orders as their keys encode them), then, `with_last_resort`,
// the whole lines by strcoll, turned round by a global -r. Negative, zero or positive.
int compare_collated(const char* a, std::size_t la, const char* b, std::size_t lb,
                     const key_options& options, bool with_last_resort);

// The bytes each key of a line compares, two offsets (begin, end) a key for each of
// options.keys, into extents[0, 2 * options.keys.size()): found once for the many comparisons a
// run of tied lines makes of each of its lines.
void find_key_extents(const char* line, std::size_t length, const key_options& options, std::size_t* extents);

// compare_collated of two lines whose keys' bytes find_key_extents found, at ea and eb.
int compare_collated_found(const char* a, std::size_t la, const std::size_t* ea, const char* b, std::size_t lb,
                           const std::size_t* eb, const key_options& options, bool with_last_resort);

}  // namespace keys
