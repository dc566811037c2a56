// Whether a line may follow the one before it under rowsort's key options: the comparison -c and
// -C make between neighbours, as the merge of sorted runs would order them. Whole lines in byte
// order are their own keys; other lines are keyed once each (the keys without the whole line
// after them), and where keys tie the lines' bytes decide unless -s or -u leave them in input
// order; under a locale's collation the lines are compared as they stand, by strcoll where keys
// collate, as GNU sort checks. -u counts a line equal to the one before as out of order. Nothing
// here allocates beyond what a key maker's caller gives it, and nothing prints.
#pragma once

#include <cstddef>

#include "keys/key_options.h"
#include "order/line_order.h"

namespace keys {

struct neighbour_order {
    const key_options* options = nullptr;
    bool whole = false;     // the key is the line itself, compared byte by byte
    bool ties = false;      // keys that tie are compared by the lines' bytes
    bool collated = false;  // the lines (their own keys) are compared under the collation
};

neighbour_order neighbour_order_for(const key_options& options);

// The key maker for a check's lines under `order` (its context: the neighbour_order), or null
// where a line is its own key.
order::line_key_maker neighbour_key_maker(const neighbour_order& order);

// True when `later` may not follow `earlier`, given with the keys neighbour_key_maker made for
// them (or the lines themselves where it makes none); `context` is a neighbour_order.
bool neighbours_out_of_order(const void* context, const char* earlier_key, std::size_t earlier_key_length,
                             const char* earlier, std::size_t earlier_length, const char* later_key,
                             std::size_t later_key_length, const char* later, std::size_t later_length);

}  // namespace keys
