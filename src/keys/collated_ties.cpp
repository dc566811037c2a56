#include "keys/collated_ties.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keys/collated_compare.h"
#include "keys/key_encoding.h"
#include "platform/workers.h"
#include "keys/key_entries.h"
#include "keys/keyed_sort.h"

namespace keys {

namespace {

// Lines as GNU sort compares them under a locale's collation, the keys and (`with_last_resort`)
// the whole lines, strcoll where they collate.
struct collated_order {
    const key_options* options;
    const lines::line_store* store;
    bool with_last_resort;
    int compare(const char* a, const char* b) const {
        return compare_collated(a, static_cast<std::size_t>(lines::line_length(*store, a)), b,
                                static_cast<std::size_t>(lines::line_length(*store, b)), *options, with_last_resort);
    }
    bool operator()(const char* a, const char* b) const { return compare(a, b) < 0; }
};

// A line of a run and where its keys lie in it (find_key_extents).
struct found_line {
    char* line;
    std::size_t length;
    const std::size_t* extents;
};

// The most key offsets a run's lines are given at once (8 MiB of them): a run of lines with more
// keys than that finds them at each comparison.
constexpr std::uint64_t most_found_extents = std::uint64_t{1} << 20;

// A long run of equal sort prefixes in strcoll order on every worker: stretches sorted at once,
// then merged in pairs, each round on as many workers as it has pairs. Merging keeps the order of
// equal lines, so ties stay in input order.
void compare_long_collated_run(const key_options& options, const lines::line_store& store, char** run,
                               std::uint64_t length) {
    std::sort(run, run + length, by_address);
    const collated_order order{&options, &store, last_resort_follows(options)};
    const std::uint64_t stretches_wanted = 2 * static_cast<std::uint64_t>(store.workers->threads);
    const std::uint64_t stretch = std::max<std::uint64_t>(long_tie_run, (length + stretches_wanted - 1) / stretches_wanted);
    const std::uint64_t stretches = (length + stretch - 1) / stretch;
    platform::run_job(*store.workers, static_cast<std::size_t>(stretches), [&](std::size_t piece, unsigned) {
        const std::uint64_t from = piece * stretch;
        std::stable_sort(run + from, run + std::min(length, from + stretch), order);
    });
    for (std::uint64_t width = stretch; width < length; width *= 2) {
        const std::uint64_t pairs = (length + 2 * width - 1) / (2 * width);
        platform::run_job(*store.workers, static_cast<std::size_t>(pairs), [&](std::size_t pair, unsigned) {
            const std::uint64_t from = pair * 2 * width;
            const std::uint64_t middle = std::min(length, from + width);
            std::inplace_merge(run + from, run + middle, run + std::min(length, from + 2 * width), order);
        });
    }
}

// True when part `part` of every line of the run holds the same bytes, which strcoll finds equal.
bool part_is_the_same(const key_options& options, const lines::line_store& store, char* const* run,
                      std::uint64_t length, std::size_t part) {
    const auto part_of = [&options, &store, part](const char* line, std::size_t* size) {
        std::size_t begin = 0;
        std::size_t end = 0;
        collation_part_bytes(line, static_cast<std::size_t>(lines::line_length(store, line)), options, part, &begin,
                             &end);
        *size = end - begin;
        return line + begin;
    };
    std::size_t first_size = 0;
    const char* const first = part_of(run[0], &first_size);
    for (std::uint64_t k = 1; k < length; ++k) {
        std::size_t size = 0;
        const char* const bytes = part_of(run[k], &size);
        if (size != first_size || std::memcmp(bytes, first, size) != 0) return false;
    }
    return true;
}

// The prefixes a re-sorted run is keyed by: from part `first_part` on.
struct later_parts {
    const key_options* options;
    std::size_t first_part;
};

std::size_t later_prefix(const void* context, const char* line, std::size_t length, char* out, std::size_t capacity) {
    const later_parts& from = *static_cast<const later_parts*>(context);
    const std::size_t used = encode_collation_prefix(line, length, *from.options, last_resort_follows(*from.options),
                                                     out, capacity, from.first_part);
    if (used < capacity) out[used] = keys_end_mark;
    return used + 1;
}

// A run whose lines tie on every part before `first_part`, sorted by the engine on prefixes from
// there on, each run of equal ones then put in strcoll order. False when the prefixes could not
// get their memory (nothing has moved then).
bool resort_by_later_prefix(const key_options& options, const lines::line_store& store, std::uint64_t begin,
                            std::uint64_t end, std::size_t first_part, const order::engine_limits& limits) {
    const std::uint64_t count = end - begin;
    auto* first_of_run = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(count)));
    const later_parts later{&options, first_part};
    if (first_of_run == nullptr ||
        !sort_by_keys(store, store.line_table + begin, count, later_prefix, &later, 0, limits, nullptr, first_of_run)) {
        std::free(first_of_run);
        return false;
    }
    const auto long_runs = order_short_runs(*store.workers, first_of_run, count, long_tie_run,
                                            [&](std::uint64_t from, std::uint64_t to) {
                                                order_collated_run(options, store, begin + from, begin + to);
                                            });
    std::free(first_of_run);
    for (const auto& [from, to] : long_runs) {
        order_long_collated_run(options, store, begin + from, begin + to, first_part, limits);
    }
    return true;
}

}  // namespace

void order_collated_run(const key_options& options, const lines::line_store& store, std::uint64_t begin,
                        std::uint64_t end) {
    char** const run = store.line_table + begin;
    const std::uint64_t length = end - begin;
    std::sort(run, run + length, by_address);
    const bool with_last_resort = last_resort_follows(options);
    const std::size_t per_line = 2 * options.keys.size();
    if (per_line == 0 || per_line * length > most_found_extents) {
        std::stable_sort(run, run + length, collated_order{&options, &store, with_last_resort});
        return;
    }
    // Each comparison would find its lines' keys again (a late field of a wide line is most of
    // the line to pass over): they are found once a line.
    thread_local std::vector<found_line> found;
    thread_local std::vector<std::size_t> extents;
    found.resize(static_cast<std::size_t>(length));
    extents.resize(static_cast<std::size_t>(per_line * length));
    for (std::size_t k = 0; k < found.size(); ++k) {
        const std::size_t line_length = static_cast<std::size_t>(lines::line_length(store, run[k]));
        std::size_t* const at = extents.data() + per_line * k;
        find_key_extents(run[k], line_length, options, at);
        found[k] = {run[k], line_length, at};
    }
    std::stable_sort(found.begin(), found.end(), [&options, with_last_resort](const found_line& a, const found_line& b) {
        return compare_collated_found(a.line, a.length, a.extents, b.line, b.length, b.extents, options,
                                      with_last_resort) < 0;
    });
    for (std::size_t k = 0; k < found.size(); ++k) run[k] = found[k].line;
}

void order_long_collated_run(const key_options& options, const lines::line_store& store, std::uint64_t begin,
                             std::uint64_t end, std::size_t first_part, const order::engine_limits& limits) {
    char** const run = store.line_table + begin;
    const std::uint64_t length = end - begin;
    const std::size_t deciding = collated_part_from(options, first_part);
    const std::size_t last_resort = options.keys.empty() ? 1 : options.keys.size();
    if (deciding < last_resort && part_is_the_same(options, store, run, length, deciding)) {
        if (deciding + 1 == last_resort && !last_resort_follows(options)) {
            std::sort(run, run + length, by_address);
            return;
        }
        if (resort_by_later_prefix(options, store, begin, end, deciding + 1, limits)) return;
    }
    compare_long_collated_run(options, store, run, length);
}

void mark_collated_keys(const key_options& options, const lines::line_store& store, unsigned char* first_of_run,
                        std::uint64_t count) {
    const std::uint64_t unit_lines = key_unit_lines(count, store.workers->threads);
    const std::uint64_t units = (count + unit_lines - 1) / unit_lines;
    const std::size_t per_line = 2 * options.keys.size();
    platform::run_job(*store.workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
        const std::uint64_t first = unit * unit_lines;
        const std::uint64_t last = first + unit_lines < count ? first + unit_lines : count;
        // Each line is compared with the one before it and then with the one after: its keys
        // are found once for both.
        thread_local std::vector<std::size_t> before_extents;
        thread_local std::vector<std::size_t> line_extents;
        before_extents.resize(per_line);
        line_extents.resize(per_line);
        const char* before = nullptr;
        std::size_t before_length = 0;
        for (std::uint64_t k = first == 0 ? 1 : first; k < last; ++k) {
            if (first_of_run[k] != 0) continue;
            char* const previous = store.line_table[k - 1];
            if (before != previous) {
                before = previous;
                before_length = static_cast<std::size_t>(lines::line_length(store, before));
                find_key_extents(before, before_length, options, before_extents.data());
            }
            char* const line = store.line_table[k];
            const std::size_t length = static_cast<std::size_t>(lines::line_length(store, line));
            find_key_extents(line, length, options, line_extents.data());
            first_of_run[k] = compare_collated_found(before, before_length, before_extents.data(), line, length,
                                                     line_extents.data(), options, false) != 0;
            before = line;
            before_length = length;
            before_extents.swap(line_extents);
        }
    });
}

}  // namespace keys
