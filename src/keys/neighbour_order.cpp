/*
 * Settles once, from the key options, which of three comparisons a check makes: lines under the
 * collation, whole lines as bytes, or encoded keys with a possible tie-break. The key maker and
 * the comparison both act on that choice, so a check must give both the same neighbour_order.
 */
#include "keys/neighbour_order.h"

#include "keys/collated_compare.h"
#include "keys/keyed_sort.h"

namespace keys {

namespace {

// The keys and their end mark, as a merge outside a collation keys its lines.
std::size_t keys_alone(const void* context, const char* line, std::size_t length, char* out, std::size_t capacity) {
    return keys_only(*static_cast<const neighbour_order*>(context)->options, line, length, out, capacity);
}

}  // namespace

neighbour_order neighbour_order_for(const key_options& options) {
    neighbour_order order;
    // Kept by address, so the options must outlive the order and every comparison made with it.
    order.options = &options;
    order.collated = options.text->collates;
    order.whole = !order.collated && orders_whole_lines(options);
    // Stays false under a collation, where the comparison passes last_resort_follows to
    // compare_collated itself.
    order.ties = !order.whole && !order.collated && last_resort_follows(options);
    return order;
}

order::line_key_maker neighbour_key_maker(const neighbour_order& order) {
    return order.whole || order.collated ? nullptr : keys_alone;
}

bool neighbours_out_of_order(const void* context, const char* earlier_key, std::size_t earlier_key_length,
                             const char* earlier, std::size_t earlier_length, const char* later_key,
                             std::size_t later_key_length, const char* later, std::size_t later_length) {
    const neighbour_order& check = *static_cast<const neighbour_order*>(context);
    const key_options& options = *check.options;
    int verdict = 0;
    if (check.collated) {
        verdict = compare_collated(earlier_key, earlier_key_length, later_key, later_key_length, options,
                                   last_resort_follows(options));
    } else {
        verdict = order::compare_line_keys(earlier_key, earlier_key_length, later_key, later_key_length);
        if (verdict == 0 && check.ties) verdict = compare_by_last_resort(options, earlier, earlier_length, later, later_length);
    }
    // A verdict of 0 lets the later line follow without -u and stops it with -u; a negative one
    // lets it follow either way.
    return verdict > 0 || (verdict == 0 && options.unique);
}

}  // namespace keys
