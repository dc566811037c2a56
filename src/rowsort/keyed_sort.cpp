#include "rowsort/keyed_sort.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "keys/key_encoding.h"
#include "keys/locale_rules.h"
#include "lines/line_format.h"
#include "order/sort_engine.h"
#include "platform/hardware.h"
#include "platform/workers.h"

namespace rowsort {

const sort_options* chunk_options = nullptr;

namespace {

// Lines whose keys one worker builds into one buffer of its own: large enough that the buffers
// are few, small enough that every worker has several to take.
constexpr std::uint64_t lines_per_key_unit = 65536;

// A key's entry: the address of its line, then the key, then its NUL. The engine sees the key.
constexpr std::size_t line_pointer_bytes = sizeof(char*);

// With -s and -u equal keys keep their input order, which is the order of their lines'
// addresses: a chunk's text is in input order. So do lines whose keys and whole lines collate
// equal under a locale's collation: GNU sort compares no further than strcoll there.
bool ties_keep_input_order(const sort_options& options) {
    return options.stable || options.unique || keys::text_collates();
}

// True when the key is the whole line as the last resort compares it: by the locale's collation,
// turned round by -r and nothing else, so that the last resort has nothing to add.
bool key_is_collated_line(const sort_options& options) {
    ordering order = options.global;
    order.reverse = false;
    return keys::text_collates() && options.keys.empty() && !options.global_skips_blanks && compares_plain_bytes(order);
}

// True when lines of equal keys are compared whole (the last resort) after them.
bool last_resort_follows(const sort_options& options) {
    return !options.stable && !options.unique && !key_is_collated_line(options);
}

// The encoder leaves off the last key's low end mark (the string's end sorts as low); with a
// tie-break after the keys it must stand, so that the tie-break lines up. Where that key needed
// none, or has another, the extra byte is the same in every entry and changes no order.
constexpr char keys_end_mark = '\x01';

// The options that make a line's whole bytes its key: the last-resort comparison, which the
// global -r turns round (and no other option changes).
const sort_options& whole_line_options(const sort_options& options) {
    static const sort_options plain;
    static const sort_options reversed = [] {
        sort_options r;
        r.global.reverse = true;
        return r;
    }();
    return options.global.reverse ? reversed : plain;
}

// The key bytes a line's text byte came to in the sample key_share judged (0: none judged), so
// that each worker's buffer is sized once; a unit whose keys are longer grows its buffer.
double sampled_key_bytes_per_text_byte = 0;
// Room a buffer sized from the sample leaves for lines whose keys run longer than the sample's.
constexpr double key_buffer_margin = 1.125;

struct key_buffer {
    char* bytes = nullptr;
    std::size_t used = 0;
    std::size_t capacity = 0;
};

bool reserve(key_buffer& b, std::size_t more) {
    if (b.capacity - b.used >= more) return true;
    std::size_t capacity = b.capacity == 0 ? std::size_t{1} << 16 : b.capacity;
    while (capacity - b.used < more) capacity *= 2;
    void* grown = std::realloc(b.bytes, capacity);
    if (grown == nullptr) return false;
    b.bytes = static_cast<char*>(grown);
    b.capacity = capacity;
    return true;
}

// The keys of a line and their end mark, with no tie-break after them. A chunk's entries break
// ties by the line's head (entry_key) and then by sorting each run of equal entries by its whole
// lines (order_ties_by_line), or with -s and -u by input order, whose digits end the entry. The
// entries stay short, where the whole line in each would double their memory.
std::size_t keys_only(const char* line, std::size_t length, char* out, std::size_t capacity) {
    const std::size_t used = keys::encode_key(line, length, *chunk_options, out, capacity);
    if (used < capacity) out[used] = keys_end_mark;
    return used + 1;
}

// The keys' `used` bytes at `out` followed by the line's whole-line key, the last resort.
std::size_t add_whole_line(std::size_t used, const char* line, std::size_t length, char* out, std::size_t capacity) {
    const bool room = used < capacity;
    return used + keys::encode_key(line, length, whole_line_options(*chunk_options), room ? out + used : out,
                                   room ? capacity - used : 0);
}

// Bytes of a line's own order (its whole-line key) that follow the keys in a chunk's entry: most
// ties between keys are decided there, in the engine's pass over the entries, and only lines that
// agree on these bytes too are compared whole afterwards. Cut short, the string still orders
// right wherever it differs.
constexpr std::size_t line_head_bytes = 16;

// A chunk's entry key: the keys, their end mark and (but for -s and -u) the line's head.
std::size_t entry_key(const char* line, std::size_t length, char* out, std::size_t capacity) {
    if (keys::text_collates()) {
        const std::size_t used = keys::encode_collation_prefix(line, length, *chunk_options,
                                                               last_resort_follows(*chunk_options), out, capacity);
        if (used < capacity) out[used] = keys_end_mark;
        return used + 1;
    }
    const std::size_t used = keys_only(line, length, out, capacity);
    if (!last_resort_follows(*chunk_options)) return used;
    // A whole-line key encodes each byte on its own, one or two bytes for one, and ends with its
    // end mark: the first line_head_bytes of the line's key are those of its first as many bytes.
    const std::size_t head_line = length < line_head_bytes ? length : line_head_bytes;
    const std::size_t room = keys::most_key_bytes(head_line, whole_line_options(*chunk_options));
    if (used + room > capacity) return used + room;
    const std::size_t head = keys::encode_key(line, head_line, whole_line_options(*chunk_options), out + used, room);
    return used + (head < line_head_bytes ? head : line_head_bytes);
}

using key_maker = std::size_t (*)(const char* line, std::size_t length, char* out, std::size_t capacity);

// Appends `line`'s key made by `make`, growing the buffer as it asks.
bool append_key(key_buffer& b, const char* line, std::size_t length, key_maker make = merge_key) {
    for (;;) {
        const std::size_t room = b.capacity - b.used;
        const std::size_t need = make(line, length, b.bytes + b.used, room);
        if (need <= room) {
            b.used += need;
            return true;
        }
        if (!reserve(b, need)) return false;
    }
}

// One entry: the line's address, its key (with the tie-break), a NUL. The entry's offset in the
// buffer goes into *offset.
bool append_entry(key_buffer& b, const lines::line_store& store, char* line, std::uint64_t* offset,
                  key_maker make = entry_key) {
    if (!reserve(b, line_pointer_bytes + 64)) return false;
    *offset = b.used;
    std::memcpy(b.bytes + b.used, &line, line_pointer_bytes);
    b.used += line_pointer_bytes;
    const std::size_t length = static_cast<std::size_t>(lines::line_length(store, line));
    if (!append_key(b, line, length, make) || !reserve(b, 1)) return false;
    b.bytes[b.used++] = '\0';
    return true;
}

// A line's entry, besides its key: the address and the NUL.
constexpr std::size_t entry_overhead = line_pointer_bytes + 1;

// A unit's buffer at the size its lines' keys are expected to take, judged from the sample.
bool size_unit_buffer(key_buffer& b, const lines::line_store& store, std::uint64_t first, std::uint64_t last) {
    if (sampled_key_bytes_per_text_byte <= 0 || last <= first) return true;
    const char* begin = store.line_table[first];
    const char* end = store.line_table[last - 1] + lines::line_length(store, store.line_table[last - 1]);
    const double keys = sampled_key_bytes_per_text_byte * static_cast<double>(end - begin);
    const double entries = static_cast<double>((last - first) * entry_overhead);
    return reserve(b, static_cast<std::size_t>((keys + entries) * key_buffer_margin));
}

char* line_of(const char* key) {
    char* line = nullptr;
    std::memcpy(&line, key - line_pointer_bytes, line_pointer_bytes);
    return line;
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
            sum += lines::line_length(store, store.line_table[k]) + lines::format.written_end_bytes;
        }
        bytes.fetch_add(sum, std::memory_order_relaxed);
    });
    store.line_count = kept;
    store.table_shortened = true;
    store.table_output_bytes = bytes.load();
}

// Runs of equal keys at least this long are put in whole-line order by the engine, on every
// worker; shorter ones, and all runs put in input order, each by one worker.
constexpr std::uint64_t long_tie_run = 4096;

// Whole lines compared byte by byte, the last resort, as a global -r turns it round.
struct line_order {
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

bool by_address(const char* a, const char* b) { return a < b; }

// Lines as GNU sort compares them under a locale's collation, the keys and (`with_last_resort`)
// the whole lines, strcoll where they collate.
struct collated_order {
    const lines::line_store* store;
    bool with_last_resort;
    int compare(const char* a, const char* b) const {
        return keys::compare_collated(a, static_cast<std::size_t>(lines::line_length(*store, a)), b,
                                      static_cast<std::size_t>(lines::line_length(*store, b)), *chunk_options,
                                      with_last_resort);
    }
    bool operator()(const char* a, const char* b) const { return compare(a, b) < 0; }
};

// A run of lines whose sort prefixes are equal, in GNU sort's order: by strcoll, ties in input
// order.
void order_collated_run(const lines::line_store& store, std::uint64_t begin, std::uint64_t end) {
    char** const run = store.line_table + begin;
    std::sort(run, store.line_table + end, by_address);
    std::stable_sort(run, store.line_table + end, collated_order{&store, last_resort_follows(*chunk_options)});
}

// A long run of equal sort prefixes in strcoll order on every worker: stretches sorted at once,
// then merged in pairs, each round on as many workers as it has pairs. Merging keeps the order of
// equal lines, so ties stay in input order.
void compare_long_collated_run(const lines::line_store& store, char** run, std::uint64_t length) {
    std::sort(run, run + length, by_address);
    const collated_order order{&store, last_resort_follows(*chunk_options)};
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
bool part_is_the_same(const lines::line_store& store, char* const* run, std::uint64_t length, std::size_t part) {
    const auto part_of = [&store, part](const char* line, std::size_t* size) {
        std::size_t begin = 0;
        std::size_t end = 0;
        keys::collation_part_bytes(line, static_cast<std::size_t>(lines::line_length(store, line)), *chunk_options, part,
                                   &begin, &end);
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

// The part the prefixes of a re-sorted run start at (read by later_prefix while it is re-sorted).
std::size_t later_first_part = 0;

std::size_t later_prefix(const char* line, std::size_t length, char* out, std::size_t capacity) {
    const std::size_t used = keys::encode_collation_prefix(line, length, *chunk_options, last_resort_follows(*chunk_options),
                                                           out, capacity, later_first_part);
    if (used < capacity) out[used] = keys_end_mark;
    return used + 1;
}

void order_long_collated_run(const lines::line_store& store, std::uint64_t begin, std::uint64_t end,
                             std::size_t first_part, const order::engine_limits& limits);

// A run whose lines tie on every part before `first_part`, sorted by the engine on prefixes from
// there on, each run of equal ones then put in strcoll order. False when the prefixes could not
// get their memory (nothing has moved then).
bool resort_by_later_prefix(const lines::line_store& store, std::uint64_t begin, std::uint64_t end,
                            std::size_t first_part, const order::engine_limits& limits) {
    const std::uint64_t count = end - begin;
    char** const run = store.line_table + begin;
    const std::uint64_t units = (count + lines_per_key_unit - 1) / lines_per_key_unit;
    auto* buffers = static_cast<key_buffer*>(std::calloc(static_cast<std::size_t>(units), sizeof(key_buffer)));
    auto* offsets = static_cast<std::uint64_t*>(std::malloc(static_cast<std::size_t>(count) * sizeof(std::uint64_t)));
    auto* first_of_run = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(count)));
    std::atomic<bool> failed{buffers == nullptr || offsets == nullptr || first_of_run == nullptr};
    if (!failed.load()) {
        later_first_part = first_part;
        platform::run_job(*store.workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
            const std::uint64_t first = unit * lines_per_key_unit;
            const std::uint64_t last = std::min(count, first + lines_per_key_unit);
            for (std::uint64_t k = first; k < last && !failed.load(std::memory_order_relaxed); ++k) {
                if (!append_entry(buffers[unit], store, run[k], &offsets[k], later_prefix)) failed.store(true);
            }
        });
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> long_runs;
    if (!failed.load()) {
        char** const keys_table = reinterpret_cast<char**>(offsets);
        for (std::uint64_t k = 0; k < count; ++k) {
            keys_table[k] = buffers[k / lines_per_key_unit].bytes + offsets[k] + line_pointer_bytes;
        }
        order::sort_lines(keys_table, count, 0, *store.workers, false, limits);
        for (std::uint64_t k = 0; k < count; ++k) {
            first_of_run[k] = k == 0 || std::strcmp(keys_table[k - 1], keys_table[k]) != 0;
            run[k] = line_of(keys_table[k]);
        }
        std::mutex long_runs_lock;
        platform::run_job(*store.workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
            const std::uint64_t first = unit * lines_per_key_unit;
            const std::uint64_t last = std::min(count, first + lines_per_key_unit);
            for (std::uint64_t k = first; k < last; ++k) {
                if (first_of_run[k] == 0) continue;
                std::uint64_t stop = k + 1;
                while (stop < count && first_of_run[stop] == 0) ++stop;
                if (stop - k >= long_tie_run) {
                    const std::lock_guard<std::mutex> hold(long_runs_lock);
                    long_runs.emplace_back(begin + k, begin + stop);
                } else if (stop - k > 1) {
                    order_collated_run(store, begin + k, begin + stop);
                }
                k = stop - 1;
            }
        });
    }
    if (buffers != nullptr) {
        for (std::uint64_t u = 0; u < units; ++u) std::free(buffers[u].bytes);
    }
    std::free(buffers);
    std::free(offsets);
    std::free(first_of_run);
    if (failed.load()) return false;
    for (const auto& [from, to] : long_runs) order_long_collated_run(store, from, to, first_part, limits);
    return true;
}

// A long run of lines whose sort prefixes from `first_part` are equal. Where the part the prefixes
// ended on holds the same bytes in every line (a key empty or the same in most lines), strcoll
// would find them all equal there: the engine sorts them on the parts after it. Otherwise they are
// compared whole.
void order_long_collated_run(const lines::line_store& store, std::uint64_t begin, std::uint64_t end,
                             std::size_t first_part, const order::engine_limits& limits) {
    char** const run = store.line_table + begin;
    const std::uint64_t length = end - begin;
    const std::size_t deciding = keys::collated_part_from(*chunk_options, first_part);
    const std::size_t last_resort = chunk_options->keys.empty() ? 1 : chunk_options->keys.size();
    if (deciding < last_resort && part_is_the_same(store, run, length, deciding)) {
        if (deciding + 1 == last_resort && !last_resort_follows(*chunk_options)) {
            std::sort(run, run + length, by_address);
            return;
        }
        if (resort_by_later_prefix(store, begin, end, deciding + 1, limits)) return;
    }
    compare_long_collated_run(store, run, length);
}

// With -u under a locale's collation: each line that follows one of equal sort prefix starts a
// run of its own where its keys collate apart from that line's.
void mark_collated_keys(const lines::line_store& store, unsigned char* first_of_run, std::uint64_t count) {
    const collated_order keys_only_order{&store, false};
    const std::uint64_t units = (count + lines_per_key_unit - 1) / lines_per_key_unit;
    platform::run_job(*store.workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
        const std::uint64_t first = unit * lines_per_key_unit;
        const std::uint64_t last = first + lines_per_key_unit < count ? first + lines_per_key_unit : count;
        for (std::uint64_t k = first == 0 ? 1 : first; k < last; ++k) {
            if (first_of_run[k] != 0) continue;
            first_of_run[k] = keys_only_order.compare(store.line_table[k - 1], store.line_table[k]) != 0;
        }
    });
}

// Each run of lines with equal keys (first_of_run marks their starts) put in whole-line order, or
// in input order (`by_input`).
void order_ties(lines::line_store& store, const unsigned char* first_of_run, std::uint64_t count, bool by_input,
                const order::engine_limits& limits) {
    const line_order by_line{&store, chunk_options->global.reverse};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> long_runs;
    std::mutex long_runs_lock;
    const std::uint64_t units = (count + lines_per_key_unit - 1) / lines_per_key_unit;
    platform::run_job(*store.workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
        // A unit takes the runs that start in it, to their ends.
        const std::uint64_t first = unit * lines_per_key_unit;
        const std::uint64_t last = first + lines_per_key_unit < count ? first + lines_per_key_unit : count;
        for (std::uint64_t k = first; k < last; ++k) {
            if (first_of_run[k] == 0) continue;
            std::uint64_t end = k + 1;
            while (end < count && first_of_run[end] == 0) ++end;
            if (keys::text_collates() && end - k < long_tie_run) {
                if (end - k > 1) order_collated_run(store, k, end);
            } else if (by_input && !keys::text_collates()) {
                std::sort(store.line_table + k, store.line_table + end, by_address);
            } else if (end - k >= long_tie_run) {
                const std::lock_guard<std::mutex> hold(long_runs_lock);
                long_runs.emplace_back(k, end);
            } else if (end - k > 1) {
                std::sort(store.line_table + k, store.line_table + end, by_line);
            }
            k = end - 1;
        }
    });
    for (const auto& [begin, end] : long_runs) {
        if (keys::text_collates()) {
            order_long_collated_run(store, begin, end, 0, limits);
            continue;
        }
        char** const run = store.line_table + begin;
        if (store.has_nul_bytes) {
            std::sort(run, store.line_table + end, by_line);
            continue;
        }
        order::sort_lines(run, end - begin, 0, *store.workers, false, limits);
        if (by_line.reverse) std::reverse(run, store.line_table + end);
    }
}

// The sorted keys' lines into the store's table, every worker taking a stretch (each entry read is
// a cache miss); each run of equal keys is then put in whole-line order, or with -s and -u in
// input order, and with -u only the first line of each is kept.
bool point_at_lines(lines::line_store& store, char* const* keys_table, std::uint64_t count,
                    const order::engine_limits& limits) {
    const sort_options& options = *chunk_options;
    auto* first_of_run = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(count)));
    if (first_of_run == nullptr) return false;
    const std::uint64_t units = (count + lines_per_key_unit - 1) / lines_per_key_unit;
    platform::run_job(*store.workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
        const std::uint64_t first = unit * lines_per_key_unit;
        const std::uint64_t last = first + lines_per_key_unit < count ? first + lines_per_key_unit : count;
        for (std::uint64_t k = first; k < last; ++k) {
            // Sorted entries lie all over their buffers: ask for one a few ahead, so that the
            // misses overlap.
            if (k + platform::prefetch_distance < last) __builtin_prefetch(keys_table[k + platform::prefetch_distance]);
            store.line_table[k] = line_of(keys_table[k]);
            first_of_run[k] = k == 0 || std::strcmp(keys_table[k - 1], keys_table[k]) != 0;
        }
    });
    order_ties(store, first_of_run, count, ties_keep_input_order(options), limits);
    if (options.unique && keys::text_collates()) mark_collated_keys(store, first_of_run, count);
    if (options.unique) {
        std::uint64_t kept = 0;
        for (std::uint64_t k = 0; k < count; ++k) {
            if (first_of_run[k] != 0) store.line_table[kept++] = store.line_table[k];
        }
        shorten_table(store, kept);
    }
    std::free(first_of_run);
    return true;
}

}  // namespace

bool sort_keyed_chunk(lines::line_store& store, const order::engine_limits& limits) {
    const sort_options& options = *chunk_options;
    const std::uint64_t count = store.line_count;
    platform::worker_pool& workers = *store.workers;
    if (orders_whole_lines(options) && !store.has_nul_bytes) {
        order::sort_lines(store.line_table, count, 0, workers, false, limits, store.meter);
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
    const std::uint64_t units = (count + lines_per_key_unit - 1) / lines_per_key_unit;
    auto* buffers = static_cast<key_buffer*>(std::calloc(static_cast<std::size_t>(units), sizeof(key_buffer)));
    auto* offsets = static_cast<std::uint64_t*>(std::malloc(static_cast<std::size_t>(count) * sizeof(std::uint64_t)));
    bool ok = buffers != nullptr && offsets != nullptr;
    char** const keys_table = reinterpret_cast<char**>(offsets);
    if (ok) {
        std::atomic<bool> failed{false};
        platform::run_job(workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
            const std::uint64_t first = unit * lines_per_key_unit;
            const std::uint64_t last = first + lines_per_key_unit < count ? first + lines_per_key_unit : count;
            key_buffer& buffer = buffers[unit];
            if (!size_unit_buffer(buffer, store, first, last)) failed.store(true);
            for (std::uint64_t k = first; k < last && !failed.load(std::memory_order_relaxed); ++k) {
                if (!append_entry(buffer, store, store.line_table[k], &offsets[k])) failed.store(true);
            }
            if (failed.load(std::memory_order_relaxed)) return;
            // The unit's buffer has its final place: its offsets become the keys' addresses, in
            // the table the engine sorts.
            for (std::uint64_t k = first; k < last; ++k) {
                keys_table[k] = buffer.bytes + offsets[k] + line_pointer_bytes;
            }
        });
        ok = !failed.load();
    }
    if (ok) {
        order::sort_lines(keys_table, count, 0, workers, false, limits, store.meter);
        ok = point_at_lines(store, keys_table, count, limits);
    }
    if (buffers != nullptr) {
        for (std::uint64_t u = 0; u < units; ++u) std::free(buffers[u].bytes);
    }
    std::free(buffers);
    std::free(offsets);
    return ok;
}

bool orders_whole_lines(const sort_options& options) {
    return options.keys.empty() && compares_plain_bytes(options.global) && !options.global_skips_blanks &&
           !keys::text_collates();
}

double key_share(const char* text, std::uint64_t bytes) {
    const sort_options& options = *chunk_options;
    const char* const end = text + bytes;
    const bool has_nul = std::memchr(text, '\0', static_cast<std::size_t>(bytes)) != nullptr && lines::format.end != '\0';
    if (orders_whole_lines(options) && !has_nul) return 0;
    key_buffer scratch;
    std::uint64_t line_count = 0;
    std::uint64_t text_bytes = 0;
    std::uint64_t key_bytes = 0;
    for (const char* line = text; line < end;) {
        const void* found = std::memchr(line, lines::format.end, static_cast<std::size_t>(end - line));
        // A partial last line says little, unless it is all there is: then it is keyed as it is.
        if (found == nullptr && line_count > 0) break;
        const char* line_end = found != nullptr ? static_cast<const char*>(found) : end;
        scratch.used = 0;
        if (!append_key(scratch, line, static_cast<std::size_t>(line_end - line), entry_key)) break;
        key_bytes += scratch.used;
        text_bytes += static_cast<std::uint64_t>(line_end - line) + 1;
        ++line_count;
        line = line_end + 1;
    }
    std::free(scratch.bytes);
    if (line_count == 0) return 0;
    sampled_key_bytes_per_text_byte = static_cast<double>(key_bytes) / static_cast<double>(text_bytes);
    // Each key's entry in its buffer (with the buffer's margin) and its slot in the sorted table.
    const double entries = static_cast<double>(key_bytes + line_count * entry_overhead) * key_buffer_margin;
    const double taken = entries + static_cast<double>(line_count * sizeof(char*));
    return taken / static_cast<double>(text_bytes + line_count * sizeof(char*));
}

std::size_t merge_key(const char* line, std::size_t length, char* out, std::size_t capacity) {
    const std::size_t used = keys_only(line, length, out, capacity);
    if (!last_resort_follows(*chunk_options)) return used;
    return add_whole_line(used, line, length, out, capacity);
}

namespace {

// find_disorder under a locale's collation: each line against the one before it, by strcoll
// where keys collate, as GNU sort checks; last_key holds the line before.
void find_collated_disorder(const lines::line_store& store, disorder* found) {
    const sort_options& options = *chunk_options;
    const bool with_last_resort = last_resort_follows(options);
    for (std::uint64_t k = 0; k < store.line_count; ++k) {
        char* const line = store.line_table[k];
        const std::size_t length = static_cast<std::size_t>(lines::line_length(store, line));
        const std::uint64_t number = ++found->lines_seen;
        if (number > 1) {
            const std::string& previous = found->last_key;
            const int verdict =
                keys::compare_collated(previous.data(), previous.size(), line, length, options, with_last_resort);
            if (verdict > 0 || (verdict == 0 && options.unique)) {
                found->line_number = number;
                found->text.assign(line, length);
                return;
            }
        }
        found->last_key.assign(line, length);
    }
}

}  // namespace

bool find_disorder(const lines::line_store& store, disorder* found) {
    if (found->line_number != 0) return true;
    const sort_options& options = *chunk_options;
    if (keys::text_collates()) {
        find_collated_disorder(store, found);
        return true;
    }
    key_buffer current;
    bool ok = true;
    for (std::uint64_t k = 0; k < store.line_count && ok; ++k) {
        char* const line = store.line_table[k];
        const std::size_t length = static_cast<std::size_t>(lines::line_length(store, line));
        current.used = 0;
        ok = append_key(current, line, length);
        if (!ok) break;
        const std::uint64_t number = ++found->lines_seen;
        if (number > 1) {
            const std::string& previous = found->last_key;
            const std::size_t common = previous.size() < current.used ? previous.size() : current.used;
            int verdict = common == 0 ? 0 : std::memcmp(previous.data(), current.bytes, common);
            if (verdict == 0) verdict = previous.size() < current.used ? -1 : previous.size() > current.used ? 1 : 0;
            if (verdict > 0 || (verdict == 0 && options.unique)) {
                found->line_number = number;
                found->text.assign(line, length);
                break;
            }
        }
        found->last_key.assign(current.bytes, current.used);
    }
    std::free(current.bytes);
    return ok;
}

}  // namespace rowsort
