#include "keys/keyed_sort.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "keys/collated_compare.h"
#include "keys/key_encoding.h"
#include "lines/line_format.h"
#include "order/sort_engine.h"
#include "platform/workers.h"
#include "keys/collated_ties.h"
#include "keys/key_entries.h"

namespace keys {

namespace {

bool text_collates(const key_options& options) { return options.text->collates; }

// With -s and -u equal keys keep their input order, which is the order of their lines'
// addresses: a chunk's text is in input order. So do lines whose keys and whole lines collate
// equal under a locale's collation: GNU sort compares no further than strcoll there.
bool ties_keep_input_order(const key_options& options) {
    return options.stable || options.unique || text_collates(options);
}

// True when the key is the whole line as the last resort compares it: by the locale's collation,
// turned round by -r and nothing else, so that the last resort has nothing to add.
bool key_is_collated_line(const key_options& options) {
    ordering_options order = options.global;
    order.reverse = false;
    return text_collates(options) && options.keys.empty() && !options.global_skips_blanks && compares_plain_bytes(order);
}

// The options that make a line's whole bytes its key: the last-resort comparison, which the
// global -r turns round (and no other option changes), by the same text rules.
key_options whole_line_options(const key_options& options) {
    key_options whole;
    whole.global.reverse = options.global.reverse;
    whole.text = options.text;
    return whole;
}

// The keys' `used` bytes at `out` followed by the line's whole-line key, the last resort.
std::size_t add_whole_line(const key_options& options, std::size_t used, const char* line, std::size_t length,
                           char* out, std::size_t capacity) {
    const bool room = used < capacity;
    return used + encode_key(line, length, whole_line_options(options), room ? out + used : out,
                             room ? capacity - used : 0);
}

// Bytes of a line's own order (its whole-line key) that follow the keys in a chunk's entry: most
// ties between keys are decided there, in the engine's pass over the entries, and only lines that
// agree on these bytes too are compared whole afterwards. Cut short, the string still orders
// right wherever it differs.
constexpr std::size_t line_head_bytes = 16;

// A chunk's entry key: the keys, their end mark and (but for -s and -u) the line's head.
std::size_t entry_key(const void* context, const char* line, std::size_t length, char* out, std::size_t capacity) {
    const key_options& options = *static_cast<const key_options*>(context);
    if (text_collates(options)) {
        const std::size_t used =
            encode_collation_prefix(line, length, options, last_resort_follows(options), out, capacity);
        if (used < capacity) out[used] = keys_end_mark;
        return used + 1;
    }
    const std::size_t used = keys_only(options, line, length, out, capacity);
    if (!last_resort_follows(options)) return used;
    // A whole-line key encodes each byte on its own, one or two bytes for one, and ends with its
    // end mark: the first line_head_bytes of the line's key are those of its first as many bytes.
    const std::size_t head_line = length < line_head_bytes ? length : line_head_bytes;
    const key_options whole = whole_line_options(options);
    const std::size_t room = most_key_bytes(head_line, whole);
    if (used + room > capacity) return used + room;
    const std::size_t head = encode_key(line, head_line, whole, out + used, room);
    return used + (head < line_head_bytes ? head : line_head_bytes);
}

// Whole lines without NULs: equal lines are identical.
bool same_line(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Keeps the lines the table's first `kept` entries point at, and what writing them takes.
void shorten_table(lines::line_store& store, std::uint64_t kept) {
    std::atomic<std::uint64_t> bytes{0};
    const std::uint64_t units = (kept + lines_per_key_unit - 1) / lines_per_key_unit;
    platform::run_job(*store.workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
        const std::uint64_t first = unit * lines_per_key_unit;
        const std::uint64_t last = first + lines_per_key_unit < kept ? first + lines_per_key_unit : kept;
        std::uint64_t sum = 0;
        for (std::uint64_t k = first; k < last; ++k) {
            sum += lines::line_length(store, store.line_table[k]) + store.format.written_end_bytes;
        }
        bytes.fetch_add(sum, std::memory_order_relaxed);
    });
    store.line_count = kept;
    store.table_shortened = true;
    store.table_output_bytes = bytes.load();
}

// Whole lines compared byte by byte, the last resort, as a global -r turns it round.
struct whole_line_order {
    const lines::line_store* store;
    bool reverse;
    bool operator()(const char* a, const char* b) const {
        if (reverse) std::swap(a, b);
        // Lines that hold no NUL end at theirs.
        if (!store->has_nul_bytes) return std::strcmp(a, b) < 0;
        const std::uint64_t la = lines::line_length(*store, a);
        const std::uint64_t lb = lines::line_length(*store, b);
        const int c = std::memcmp(a, b, static_cast<std::size_t>(la < lb ? la : lb));
        return c != 0 ? c < 0 : la < lb;
    }
};

// Each run of lines with equal keys (first_of_run marks their starts) put in whole-line order, or
// in input order (`by_input`), or under a locale's collation in strcoll order.
void order_ties(const key_options& options, lines::line_store& store, const unsigned char* first_of_run,
                std::uint64_t count, bool by_input, const order::engine_limits& limits) {
    char** const table = store.line_table;
    if (text_collates(options)) {
        const auto long_runs =
            order_short_runs(*store.workers, first_of_run, count, long_tie_run,
                             [&](std::uint64_t b, std::uint64_t e) { order_collated_run(options, store, b, e); });
        for (const auto& [begin, end] : long_runs) order_long_collated_run(options, store, begin, end, 0, limits);
        return;
    }
    if (by_input) {
        (void)order_short_runs(*store.workers, first_of_run, count, UINT64_MAX,
                               [&](std::uint64_t b, std::uint64_t e) { std::sort(table + b, table + e, by_address); });
        return;
    }
    const whole_line_order by_line{&store, options.global.reverse};
    const auto long_runs =
        order_short_runs(*store.workers, first_of_run, count, long_tie_run,
                         [&](std::uint64_t b, std::uint64_t e) { std::sort(table + b, table + e, by_line); });
    for (const auto& [begin, end] : long_runs) {
        if (store.has_nul_bytes) {
            std::sort(table + begin, table + end, by_line);
            continue;
        }
        order::sort_lines(table + begin, end - begin, 0, *store.workers, false, limits);
        if (by_line.reverse) std::reverse(table + begin, table + end);
    }
}

// Each run of equal keys put in whole-line order, or with -s and -u in input order; with -u only
// the first line of each is kept.
void break_ties(const key_options& options, lines::line_store& store, unsigned char* first_of_run,
                std::uint64_t count, const order::engine_limits& limits) {
    order_ties(options, store, first_of_run, count, ties_keep_input_order(options), limits);
    if (!options.unique) return;
    if (text_collates(options)) mark_collated_keys(options, store, first_of_run, count);
    std::uint64_t kept = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (first_of_run[k] != 0) store.line_table[kept++] = store.line_table[k];
    }
    shorten_table(store, kept);
}

}  // namespace

bool sort_keyed_chunk(void* context, lines::line_store& store, const order::engine_limits& limits) {
    const chunk_sorting& sorting = *static_cast<const chunk_sorting*>(context);
    const key_options& options = *sorting.options;
    const std::uint64_t count = store.line_count;
    if (orders_whole_lines(options) && !store.has_nul_bytes) {
        order::sort_lines(store.line_table, count, 0, *store.workers, false, limits, store.meter);
        if (options.unique && count > 0) {
            std::uint64_t kept = 1;
            for (std::uint64_t k = 1; k < count; ++k) {
                if (!same_line(store.line_table[kept - 1], store.line_table[k])) store.line_table[kept++] = store.line_table[k];
            }
            shorten_table(store, kept);
        }
        return true;
    }
    if (count == 0) return true;
    auto* first_of_run = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(count)));
    const bool ok = first_of_run != nullptr && sort_by_keys(store, store.line_table, count, entry_key, &options,
                                                            sorting.key_bytes_per_text_byte, limits, store.meter,
                                                            first_of_run);
    if (ok) break_ties(options, store, first_of_run, count, limits);
    std::free(first_of_run);
    return ok;
}

bool last_resort_follows(const key_options& options) {
    return !options.stable && !options.unique && !key_is_collated_line(options);
}

bool orders_whole_lines(const key_options& options) {
    return options.keys.empty() && compares_plain_bytes(options.global) && !options.global_skips_blanks &&
           !text_collates(options);
}

double key_share(void* context, const char* text, std::uint64_t bytes) {
    chunk_sorting& sorting = *static_cast<chunk_sorting*>(context);
    const key_options& options = *sorting.options;
    const char* const end = text + bytes;
    const bool has_nul = std::memchr(text, '\0', static_cast<std::size_t>(bytes)) != nullptr && sorting.line_end != '\0';
    if (orders_whole_lines(options) && !has_nul) return 0;
    key_buffer scratch;
    std::uint64_t line_count = 0;
    std::uint64_t text_bytes = 0;
    std::uint64_t key_bytes = 0;
    for (const char* line = text; line < end;) {
        const void* found = std::memchr(line, sorting.line_end, static_cast<std::size_t>(end - line));
        // A partial last line says little, unless it is all there is: then it is keyed as it is.
        if (found == nullptr && line_count > 0) break;
        const char* line_end = found != nullptr ? static_cast<const char*>(found) : end;
        scratch.used = 0;
        if (!append_key(scratch, line, static_cast<std::size_t>(line_end - line), entry_key, &options)) break;
        key_bytes += scratch.used;
        text_bytes += static_cast<std::uint64_t>(line_end - line) + 1;
        ++line_count;
        line = line_end + 1;
    }
    release_key_buffer(scratch);
    if (line_count == 0) return 0;
    sorting.key_bytes_per_text_byte = static_cast<double>(key_bytes) / static_cast<double>(text_bytes);
    // Each key's entry in its buffer (with the buffer's margin) and its slot in the sorted table.
    const double entries = static_cast<double>(key_bytes + line_count * entry_overhead) * key_buffer_margin;
    const double taken = entries + static_cast<double>(line_count * sizeof(char*));
    return taken / static_cast<double>(text_bytes + line_count * sizeof(char*));
}

std::size_t merge_key(const key_options& options, const char* line, std::size_t length, char* out, std::size_t capacity) {
    // Whole lines in byte order are their own key: the key and the last resort would be the
    // same bytes twice over, and escaping them changes no order when nothing follows them.
    if (orders_whole_lines(options)) {
        if (length <= capacity && length != 0) std::memcpy(out, line, length);
        return length;
    }
    const std::size_t used = keys_only(options, line, length, out, capacity);
    if (!last_resort_follows(options)) return used;
    return add_whole_line(options, used, line, length, out, capacity);
}

namespace {

std::size_t merge_key_of(const void* context, const char* line, std::size_t length, char* out, std::size_t capacity) {
    return merge_key(*static_cast<const key_options*>(context), line, length, out, capacity);
}

std::size_t keys_only_of(const void* context, const char* line, std::size_t length, char* out, std::size_t capacity) {
    return keys_only(*static_cast<const key_options*>(context), line, length, out, capacity);
}

int collated_tie(const void* context, const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
    const key_options& options = *static_cast<const key_options*>(context);
    return compare_collated(a, a_length, b, b_length, options, last_resort_follows(options));
}

int byte_tie(const void* context, const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
    return compare_by_last_resort(*static_cast<const key_options*>(context), a, a_length, b, b_length);
}

}  // namespace

std::size_t keys_only(const key_options& options, const char* line, std::size_t length, char* out,
                      std::size_t capacity) {
    const std::size_t used = encode_key(line, length, options, out, capacity);
    if (used < capacity) out[used] = keys_end_mark;
    return used + 1;
}

int compare_by_last_resort(const key_options& options, const char* a, std::size_t a_length, const char* b,
                           std::size_t b_length) {
    const int verdict = order::compare_line_keys(a, a_length, b, b_length);
    return options.global.reverse ? -verdict : verdict;
}

order::line_order line_order_for(const key_options& options, bool lines_end_at_nul) {
    order::line_order by;
    by.context = &options;
    if (text_collates(options)) {
        // The chunks' own entry keys: the primary weights where the chunks were sorted by them.
        by.key = entry_key;
        by.ties = collated_tie;
    } else if (!orders_whole_lines(options) || options.unique || !lines_end_at_nul) {
        // The engine's own merge orders lines as far as their first NUL: only lines that end at
        // NUL (and so hold none), sorted whole, may be merged by it. Keys that tie are mostly
        // few, so the lines are compared whole only then, not keyed whole for every line.
        if (orders_whole_lines(options) || !last_resort_follows(options)) {
            by.key = merge_key_of;
        } else {
            by.key = keys_only_of;
            by.ties = byte_tie;
        }
    }
    return by;
}

namespace {

std::size_t no_key(const void*, const char*, std::size_t, char*, std::size_t) { return 0; }

}  // namespace

order::line_order input_merge_order_for(const key_options& options, bool lines_end_at_nul) {
    if (orders_whole_lines(options)) return order::line_order{};
    if (!text_collates(options)) return line_order_for(options, lines_end_at_nul);
    // Lines that no chunk sort keyed: each comparison goes to the collation straight away, as a
    // merge of a few inputs makes about one a line, where a weights key costs more than it.
    order::line_order by;
    by.context = &options;
    by.key = no_key;
    by.ties = collated_tie;
    return by;
}

}  // namespace keys
