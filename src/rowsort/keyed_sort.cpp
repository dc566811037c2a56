#include "rowsort/keyed_sort.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "keys/key_encoding.h"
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
// addresses: a chunk's text is in input order.
bool ties_keep_input_order(const sort_options& options) { return options.stable || options.unique; }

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

// Bytes of a line's own order (its whole-line key) that follow the keys in a chunk's entry: most
// ties between keys are decided there, in the engine's pass over the entries, and only lines that
// agree on these bytes too are compared whole afterwards. Cut short, the string still orders
// right wherever it differs.
constexpr std::size_t line_head_bytes = 16;

// A chunk's entry key: the keys, their end mark and (but for -s and -u) the line's head.
std::size_t entry_key(const char* line, std::size_t length, char* out, std::size_t capacity) {
    const std::size_t used = keys_only(line, length, out, capacity);
    if (ties_keep_input_order(*chunk_options)) return used;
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
bool append_entry(key_buffer& b, const lines::line_store& store, char* line, std::uint64_t* offset) {
    if (!reserve(b, line_pointer_bytes + 64)) return false;
    *offset = b.used;
    std::memcpy(b.bytes + b.used, &line, line_pointer_bytes);
    b.used += line_pointer_bytes;
    const std::size_t length = static_cast<std::size_t>(lines::line_length(store, line));
    if (!append_key(b, line, length, entry_key) || !reserve(b, 1)) return false;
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
            if (by_input) {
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
    return options.keys.empty() && compares_plain_bytes(options.global) && !options.global_skips_blanks;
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
    if (ties_keep_input_order(*chunk_options)) return used;
    return used + keys::encode_key(line, length, whole_line_options(*chunk_options), used < capacity ? out + used : out,
                                   used < capacity ? capacity - used : 0);
}

bool find_disorder(const lines::line_store& store, disorder* found) {
    if (found->line_number != 0) return true;
    const sort_options& options = *chunk_options;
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
