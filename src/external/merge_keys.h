// A line's key under a keyed order (order/line_order.h), made into a buffer that grows to hold
// it, for the merge and the search for its slices. Reports failure by result; nothing prints.
#pragma once

#include <cstdint>

#include "external/run_reading.h"
#include "order/line_order.h"

namespace external {

// The key of [line, line + length) under `order` into `key`, grown as it must, its length in
// *key_length.
read_status make_line_key(const order::line_order& order, const char* line, std::uint64_t length, byte_buffer& key,
                          std::size_t* key_length);

}  // namespace external
