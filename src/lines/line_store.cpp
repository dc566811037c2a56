#include "lines/line_store.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "order/sort_engine.h"
#include "platform/file_replacement.h"
#include "platform/hardware.h"
#include "platform/progress.h"

namespace lines {

namespace {

// Files below this are counted, indexed and written by one thread: starting threads costs more.
constexpr std::uint64_t parallel_text_threshold = std::uint64_t{4} << 20;
// Bytes of text per unit when the content-NUL map is built: whole map words, enough work per
// unit to dwarf claiming it.
constexpr std::uint64_t nul_map_unit_bytes = std::uint64_t{1} << 20;
// Outputs below this are written by one thread, in one sequence of writes.
constexpr std::uint64_t parallel_write_threshold = std::uint64_t{16} << 20;
// Entries per unit of the writer: small enough that every worker has a unit to gather while one
// writes, large enough that handing on the turn is rare next to the copying.
constexpr std::uint64_t entries_per_write_unit = 16384;

// Sixteen bytes at a time through the compiler's portable vector types (SSE2 on x86-64, NEON on
// ARM): a comparison gives -1 in each matching byte, and subtracting it counts per byte lane. The
// lanes are summed before any of them can pass 255.
using byte_vector = unsigned char __attribute__((vector_size(16)));

inline std::uint64_t sum_of_lanes(byte_vector lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    std::uint64_t sum = 0;
    for (std::uint64_t half : halves) {
        half = (half & 0x00FF00FF00FF00FFull) + ((half >> 8) & 0x00FF00FF00FF00FFull);
        sum += (half * 0x0001000100010001ull) >> 48;
    }
    return sum;
}

// Counts the LFs of a range and notes whether it holds any NUL. Four vectors a round in two
// counters keep the additions independent; the counters are summed before any lane can pass 255
// (two of the four vectors add to each, so 127 rounds).
void count_range(const char* bytes, text_range& range) {
    const byte_vector all_lf = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const byte_vector none = {};
    std::uint64_t line_ends = 0;
    byte_vector nuls = none;
    std::uint64_t at = range.begin;
    while (at + 64 <= range.end) {
        byte_vector even = none;
        byte_vector odd = none;
        const std::uint64_t stop = std::min(at + 64 * 127, range.end - 63);
        for (; at < stop; at += 64) {
            byte_vector c0;
            byte_vector c1;
            byte_vector c2;
            byte_vector c3;
            std::memcpy(&c0, bytes + at, 16);
            std::memcpy(&c1, bytes + at + 16, 16);
            std::memcpy(&c2, bytes + at + 32, 16);
            std::memcpy(&c3, bytes + at + 48, 16);
            even -= reinterpret_cast<byte_vector>(c0 == all_lf);
            odd -= reinterpret_cast<byte_vector>(c1 == all_lf);
            even -= reinterpret_cast<byte_vector>(c2 == all_lf);
            odd -= reinterpret_cast<byte_vector>(c3 == all_lf);
            nuls |= reinterpret_cast<byte_vector>((c0 == none) | (c1 == none) | (c2 == none) | (c3 == none));
        }
        line_ends += sum_of_lanes(even) + sum_of_lanes(odd);
    }
    bool has_nul = sum_of_lanes(nuls) != 0;
    for (; at < range.end; ++at) {
        line_ends += bytes[at] == '\n';
        has_nul = has_nul || bytes[at] == '\0';
    }
    range.line_ends = line_ends;
    range.has_nul = has_nul;
}

// Cuts the lines whose LF lies in [begin, end) and stores the start of each line that follows
// one; `entry` is the table slot of the first such line. Returns the number of bare LFs.
std::uint64_t index_range(line_store& store, std::uint64_t begin, std::uint64_t end_offset, std::uint64_t entry) {
    char* const bytes = store.text_buffer;
    char** const table = store.line_table;
    const std::uint64_t size = store.file_size;
    std::uint64_t bare = 0;
    const char* at = bytes + begin;
    const char* const end = bytes + end_offset;
    while (at < end) {
        const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        if (lf == nullptr) break;
        const std::uint64_t j = static_cast<std::uint64_t>(lf - bytes);
        // The byte before the range is an LF, never a CR: an LF at the range's start is bare, and
        // the byte before it, which the previous range may be overwriting, is never read.
        if (j > begin && bytes[j - 1] == '\r') {
            bytes[j - 1] = '\0';
        } else {
            bytes[j] = '\0';
            ++bare;
        }
        if (j + 1 < size) table[entry++] = bytes + j + 1;
        at = lf + 1;
    }
    return bare;
}

bool is_content_nul(const line_store& store, std::uint64_t offset) {
    return offset < store.file_size && (store.content_nul_map[offset / 64] >> (offset % 64) & 1) != 0;
}

// --- The content-NUL map, a word at a time ---------------------------------------------------

constexpr std::uint64_t low_bits = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t high_bits = 0x8080808080808080ull;

// One bit per byte of the 64 bytes at `block` (bit k for byte k), set where the byte is 0.
inline std::uint64_t zero_bytes_of(const char* block) {
    std::uint64_t mask = 0;
    for (unsigned word = 0; word < 8; ++word) {
        std::uint64_t x;
        std::memcpy(&x, block + 8 * word, 8);
        // The high bit of each byte of `nonzero` is set exactly when that byte is not 0: the add
        // cannot carry out of a byte, so no byte's answer depends on its neighbours.
        const std::uint64_t nonzero = ((x & low_bits) + low_bits) | x;
        const std::uint64_t zero = ~nonzero & high_bits;
        // Gathers the eight high bits into one byte, byte k's bit landing at bit k.
        mask |= ((zero * 0x0002040810204081ull) >> 56) << (8 * word);
    }
    return mask;
}

// Marks the NULs of text bytes [64 first_word, 64 last_word); the buffer is whole words long,
// and bytes from file_size on are not content.
void mark_content_nuls(line_store& store, std::uint64_t first_word, std::uint64_t last_word) {
    const std::uint64_t size = store.file_size;
    for (std::uint64_t w = first_word; w < last_word; ++w) {
        std::uint64_t nuls = zero_bytes_of(store.text_buffer + 64 * w);
        if (64 * w + 64 > size) nuls &= 64 * w >= size ? 0 : (std::uint64_t{1} << (size - 64 * w)) - 1;
        store.content_nul_map[w] = nuls;
    }
}

std::uint64_t map_words(std::uint64_t file_size) { return file_size / 64 + 1; }

// The first terminator at or after `from`: a 0 byte that was not a 0 in the file. The spare byte
// at file_size is one, so the search always ends inside the buffer.
std::uint64_t next_terminator(const line_store& store, std::uint64_t from) {
    std::uint64_t w = from / 64;
    std::uint64_t candidates = zero_bytes_of(store.text_buffer + 64 * w) & ~store.content_nul_map[w] &
                               (~std::uint64_t{0} << (from % 64));
    while (candidates == 0) {
        ++w;
        candidates = zero_bytes_of(store.text_buffer + 64 * w) & ~store.content_nul_map[w];
    }
    return 64 * w + static_cast<std::uint64_t>(__builtin_ctzll(candidates));
}

// --- Writing ---------------------------------------------------------------------------------

// After sorting, consecutive entries point all over the buffer: each line is a cache miss. Asking
// for the line a few entries ahead lets those misses overlap instead of queueing one by one.
inline void prefetch_line_ahead(const line_store& store, std::uint64_t k, std::uint64_t last) {
    if (k + platform::prefetch_distance < last) __builtin_prefetch(store.line_table[k + platform::prefetch_distance]);
}

// The writer cuts the table into units of consecutive entries. Workers gather units into blocks
// of their own at the same time, and write them in unit order: a worker whose unit is gathered
// waits for its turn, writes, and passes the turn on. The writes are serial anyway (the kernel
// locks a file for each write), but the gathering, which is all cache misses, is not. With one
// worker this is simply a sequential writer.
struct write_job {
    const line_store* store;
    platform::file output;
    bool at_offsets;        // a regular file: pwrite at `offset`; else write in sequence
    char* blocks[platform::most_threads];  // each worker's own
    std::uint64_t capacity;
    std::atomic<std::uint64_t> turn{0};  // the unit whose bytes go out next
    std::uint64_t offset = 0;            // touched only by the worker holding the turn
    std::atomic<bool> failed{false};
};

void wait_for_turn(write_job& job, std::uint64_t unit) {
    for (std::uint64_t now = job.turn.load(); now != unit; now = job.turn.load()) job.turn.wait(now);
}

// Only the turn holder calls this; after a failure it writes nothing more.
void put_in_turn(write_job& job, const void* bytes, std::uint64_t size) {
    if (size == 0 || job.failed.load()) return;
    const bool ok = job.at_offsets ? platform::write_all_at(job.output, bytes, size, job.offset)
                                   : platform::write_all(job.output, bytes, size);
    if (!ok) job.failed.store(true);
    job.offset += size;
    platform::add_progress(size);
}

// Gathers unit `unit` into the worker's block and writes it in its turn. Units are claimed in
// increasing order, so every unit before this one is already in some worker's hands: the wait
// for the turn always ends.
void write_unit(write_job& job, std::uint64_t unit, unsigned worker) {
    const line_store& store = *job.store;
    char* const block = job.blocks[worker];
    const std::uint64_t capacity = job.capacity;
    {
        const std::uint64_t first = unit * entries_per_write_unit;
        const std::uint64_t last = first + entries_per_write_unit < store.line_count ? first + entries_per_write_unit
                                                                                     : store.line_count;
        std::uint64_t used = 0;
        bool holding_turn = false;
        for (std::uint64_t k = first; k < last; ++k) {
            prefetch_line_ahead(store, k, last);
            const char* line = store.line_table[k];
            const std::uint64_t length = line_length(store, line);
            if (used + length + 2 > capacity) {
                // A unit larger than the block: take the turn now and keep it to the unit's end.
                if (!holding_turn) wait_for_turn(job, unit);
                holding_turn = true;
                put_in_turn(job, block, used);
                used = 0;
            }
            if (length + 2 > capacity) {
                put_in_turn(job, line, length);
                put_in_turn(job, "\r\n", 2);
                continue;
            }
            std::memcpy(block + used, line, static_cast<size_t>(length));
            used += length;
            block[used++] = '\r';
            block[used++] = '\n';
        }
        if (!holding_turn) wait_for_turn(job, unit);
        put_in_turn(job, block, used);
        job.turn.store(unit + 1);
        job.turn.notify_all();
    }
}

// Writes the table with `block` for the caller's thread and, when `parallel`, a block of its own
// for each further worker that one can be had for; workers without one sit the job out.
bool write_table(const line_store& store, platform::file output, char* block, std::uint64_t capacity,
                 bool parallel, bool at_offsets, std::uint64_t offset) {
    write_job job{};
    job.store = &store;
    job.output = output;
    job.at_offsets = at_offsets;
    job.offset = offset;
    job.capacity = capacity;
    job.blocks[0] = block;
    unsigned workers = 1;
    const unsigned most = parallel ? platform::worker_count(*store.workers) : 1;
    while (workers < most && (job.blocks[workers] = static_cast<char*>(std::malloc(capacity))) != nullptr) ++workers;
    const std::uint64_t units = (store.line_count + entries_per_write_unit - 1) / entries_per_write_unit;
    platform::run_job(
        *store.workers, static_cast<std::size_t>(units),
        [&job](std::size_t unit, unsigned worker) { write_unit(job, unit, worker); }, workers);
    for (unsigned w = 1; w < workers; ++w) std::free(job.blocks[w]);
    return !job.failed.load();
}

// Puts back the bytes that cutting the lines overwrote, so text_buffer is the file as it was read.
// An LF that is still in the buffer always follows a terminator that was its CR (a bare LF's
// terminator is never followed by an LF: the next line's own line end would have been cut too);
// every other terminator was a bare LF.
void restore_original_bytes(line_store& store) {
    char* const bytes = store.text_buffer;
    for (std::uint64_t at = 0; at < store.file_size; ++at) {
        if (bytes[at] != '\0' || (store.content_nul_map != nullptr && is_content_nul(store, at))) continue;
        bytes[at] = at + 1 < store.file_size && bytes[at + 1] == '\n' ? '\r' : '\n';
    }
}

// A block for the store; when memory is too short for it, the helper threads' stacks are given
// back first and the allocation tried again: a slower run beats a failed one.
void* allocate_giving_up_threads(line_store& store, std::uint64_t size) {
    void* block = platform::allocate_block(size);
    if (block == nullptr && platform::release_helpers(*store.workers)) block = platform::allocate_block(size);
    return block;
}

// Writes the table at `offset` on, through a large block of its own when one can be had (in
// parallel when the output is large enough to repay it); without it the lines still go out,
// through a small one: a reserved file must not fail for want of a buffer.
bool put_lines(const line_store& store, platform::file output, bool at_offsets, std::uint64_t offset) {
    static char small_block[64 << 10];
    char* large_block = static_cast<char*>(std::malloc(static_cast<size_t>(output_block_bytes)));
    const bool parallel = output_size(store) >= parallel_write_threshold && large_block != nullptr;
    const bool written =
        large_block != nullptr
            ? write_table(store, output, large_block, output_block_bytes, parallel, at_offsets, offset)
            : write_table(store, output, small_block, sizeof small_block, false, at_offsets, offset);
    std::free(large_block);
    return written;
}

}  // namespace

std::uint64_t text_buffer_bytes(std::uint64_t file_size) {
    // One spare byte terminates a last line that has no line end of its own; the sort reads a
    // few bytes past every line's end; and whole map words, so that the content-NUL map can be
    // read against the text 64 bytes at a time.
    return std::max(map_words(file_size) * 64, (file_size + 1 + order::line_read_slack + 63) / 64 * 64);
}

std::uint64_t nul_map_bytes(std::uint64_t file_size) { return map_words(file_size) * sizeof(std::uint64_t); }

bool take_input(line_store& store, platform::file input, std::uint64_t file_size) {
    store.file_size = file_size;
    store.buffer_bytes = text_buffer_bytes(file_size);
    store.text_buffer = static_cast<char*>(platform::allocate_block(store.buffer_bytes));
    if (store.text_buffer == nullptr) return false;
    store.input = input;
    return true;
}

bool read_input_file(line_store& store) {
    const std::uint64_t size = store.file_size;
    store.range_count = 0;
    store.ranges_counted = false;
    if (size == 0) {
        platform::unlock(store.input);
        store.text_buffer[0] = '\0';
        return true;
    }
    // Slices of at least the platform's read slice, each counted as it comes in, while it is still
    // in the cache; and few enough for the ranges there are.
    std::uint64_t slice = std::max(platform::read_slice_bytes, (size + most_text_ranges - 1) / most_text_ranges);
    const auto count = static_cast<unsigned>((size + slice - 1) / slice);
    for (unsigned r = 0; r < count; ++r) {
        store.ranges[r] = text_range{};
        store.ranges[r].begin = std::uint64_t{r} * slice;
        store.ranges[r].end = std::min(size, store.ranges[r].begin + slice);
    }
    std::atomic<bool> failed{false};
    // The first slice that came back short ends the content.
    std::atomic<std::uint64_t> delivered_end{size};
    platform::run_job(
        *store.workers, count,
        [&](std::size_t r, unsigned) {
            text_range& range = store.ranges[r];
            if (failed.load(std::memory_order_relaxed)) return;
            std::uint64_t got = 0;
            if (!platform::read_at_here(store.input, store.text_buffer + range.begin, range.end - range.begin,
                                        range.begin, &got)) {
                failed.store(true);
                return;
            }
            if (got < range.end - range.begin) {
                range.end = range.begin + got;
                std::uint64_t end = delivered_end.load();
                while (range.end < end && !delivered_end.compare_exchange_weak(end, range.end)) {
                }
            }
            count_range(store.text_buffer, range);
            platform::add_progress(got);
        },
        size < parallel_text_threshold ? 1 : 0);
    platform::unlock(store.input);
    if (failed.load()) return false;
    store.file_size = delivered_end.load();
    store.text_buffer[store.file_size] = '\0';
    // Ranges from the content's end on hold nothing that counts.
    unsigned kept = 0;
    while (kept < count && store.ranges[kept].begin < store.file_size) ++kept;
    store.range_count = kept;
    store.ranges_counted = true;
    return true;
}

void plan_ranges(line_store& store, unsigned threads) {
    const std::uint64_t size = store.file_size;
    std::uint64_t count = std::uint64_t{threads} * platform::units_per_thread;
    if (count > most_text_ranges) count = most_text_ranges;
    if (count > size) count = size;
    if (count == 0) count = 1;
    for (std::uint64_t r = 0; r < count; ++r) {
        store.ranges[r] = text_range{};
        store.ranges[r].begin = size / count * r + size % count * r / count;
        store.ranges[r].end = size / count * (r + 1) + size % count * (r + 1) / count;
    }
    store.range_count = static_cast<unsigned>(count);
}

std::uint64_t count_line_ends(line_store& store) {
    const std::uint64_t size = store.file_size;
    if (size == 0) {
        store.range_count = 0;
        return 0;
    }
    if (!store.ranges_counted) {
        const unsigned threads = size < parallel_text_threshold ? 1 : platform::worker_count(*store.workers);
        plan_ranges(store, threads);
        platform::run_job(*store.workers, store.range_count, [&store](std::size_t index, unsigned) {
            count_range(store.text_buffer, store.ranges[index]);
            platform::add_progress(store.ranges[index].end - store.ranges[index].begin);
        });
    }
    std::uint64_t line_ends = 0;
    store.has_nul_bytes = false;
    for (unsigned i = 0; i < store.range_count; ++i) {
        line_ends += store.ranges[i].line_ends;
        store.has_nul_bytes = store.has_nul_bytes || store.ranges[i].has_nul;
    }
    store.last_line_unterminated = store.text_buffer[size - 1] != '\n';
    return line_ends + (store.last_line_unterminated ? 1 : 0);
}

bool allocate_line_table(line_store& store, std::uint64_t count) {
    store.table_capacity = count;
    if (count > 0) {
        if (count > SIZE_MAX / sizeof(char*)) return false;
        // A block of our own rather than malloc: large ones come in huge pages, so filling a table
        // of millions of entries does not fault once every 512 of them.
        store.line_table = static_cast<char**>(allocate_giving_up_threads(store, count * sizeof(char*)));
        if (store.line_table == nullptr) return false;
    }
    if (store.has_nul_bytes) {
        store.content_nul_map =
            static_cast<std::uint64_t*>(allocate_giving_up_threads(store, nul_map_bytes(store.file_size)));
        if (store.content_nul_map == nullptr) return false;
        store.content_nul_map_words = map_words(store.file_size);
    }
    return true;
}

std::uint64_t line_table_bytes(const line_store& store, std::uint64_t count) {
    return count * sizeof(char*) + (store.has_nul_bytes ? map_words(store.file_size) * sizeof(std::uint64_t) : 0);
}

void place_line_table(line_store& store, std::uint64_t count, void* memory) {
    store.table_capacity = count;
    store.table_placed = true;
    store.line_table = static_cast<char**>(memory);
    if (store.has_nul_bytes) {
        store.content_nul_map = reinterpret_cast<std::uint64_t*>(store.line_table + count);
        store.content_nul_map_words = map_words(store.file_size);
    }
}

void index_lines(line_store& store) {
    store.line_count = store.table_capacity;
    if (store.file_size == 0) return;
    store.line_table[0] = store.text_buffer;
    const bool parallel = store.file_size >= parallel_text_threshold;
    const unsigned most = parallel ? 0 : 1;
    if (store.content_nul_map != nullptr) {
        // Before any terminator is written: every 0 byte now is content.
        const std::uint64_t words = map_words(store.file_size);
        const std::uint64_t words_per_unit = nul_map_unit_bytes / 64;
        platform::run_job(
            *store.workers, static_cast<std::size_t>((words + words_per_unit - 1) / words_per_unit),
            [&](std::size_t unit, unsigned) {
                const std::uint64_t first = unit * words_per_unit;
                mark_content_nuls(store, first, first + words_per_unit < words ? first + words_per_unit : words);
            },
            most);
    }
    // Where each range's cutting begins: just after its first LF, read before anything is
    // written. The first range cuts from the start.
    text_range* const ranges = store.ranges;
    platform::run_job(
        *store.workers, store.range_count,
        [&](std::size_t r, unsigned) {
            text_range& range = ranges[r];
            const void* lf = r == 0 || range.line_ends == 0
                                 ? nullptr
                                 : std::memchr(store.text_buffer + range.begin, '\n', range.end - range.begin);
            range.cut_begin = r == 0             ? 0
                              : lf == nullptr    ? no_cut
                                                 : static_cast<std::uint64_t>(static_cast<const char*>(lf) - store.text_buffer) + 1;
        },
        most);
    // A range cuts up to the next range that cuts; the line after its first LF (the first line it
    // stores) is the one after all LFs of the ranges before it and that LF.
    std::uint64_t cut_end[most_text_ranges];
    std::uint64_t first_entry[most_text_ranges];
    std::uint64_t next_cut = store.file_size;
    for (unsigned r = store.range_count; r-- > 0;) {
        cut_end[r] = next_cut;
        if (ranges[r].cut_begin != no_cut) next_cut = ranges[r].cut_begin;
    }
    std::uint64_t line_ends_before = 0;
    for (unsigned r = 0; r < store.range_count; ++r) {
        first_entry[r] = line_ends_before + (r == 0 ? 1 : 2);
        line_ends_before += ranges[r].line_ends;
    }
    platform::run_job(
        *store.workers, store.range_count,
        [&](std::size_t r, unsigned) {
            text_range& range = ranges[r];
            if (range.cut_begin == no_cut) return;
            range.bare_line_ends = index_range(store, range.cut_begin, cut_end[r], first_entry[r]);
            platform::add_progress(cut_end[r] - range.cut_begin);
        },
        most);
}

std::uint64_t line_length(const line_store& store, const char* line) {
    const std::uint64_t length = std::strlen(line);
    if (store.content_nul_map == nullptr) return length;
    const auto start = static_cast<std::uint64_t>(line - store.text_buffer);
    if (!is_content_nul(store, start + length)) return length;
    return next_terminator(store, start + length + 1) - start;
}

std::uint64_t output_size(const line_store& store) {
    if (store.file_size == 0) return 0;
    std::uint64_t bare = 0;
    for (unsigned i = 0; i < store.range_count; ++i) bare += store.ranges[i].bare_line_ends;
    // A bare LF grows into CR LF; a last line without a line end gains both bytes.
    return store.file_size + bare + (store.last_line_unterminated ? 2 : 0);
}

bool write_lines(const line_store& store, platform::file output, bool at_offsets) {
    return put_lines(store, output, at_offsets, 0);
}

bool write_lines_at(const line_store& store, platform::file output, std::uint64_t offset) {
    return put_lines(store, output, platform::is_regular_file(output), offset);
}

bool write_original_content(line_store& store, platform::file output) {
    if (store.text_buffer == nullptr) return false;
    restore_original_bytes(store);
    return platform::write_all_at(output, store.text_buffer, store.file_size, 0);
}

void release_line_table(line_store& store) {
    if (store.line_table != nullptr && !store.table_placed) {
        platform::free_block(store.line_table, store.table_capacity * sizeof(char*));
    }
    store.line_table = nullptr;
    store.table_capacity = 0;
    store.line_count = 0;
    if (store.content_nul_map != nullptr && !store.table_placed) {
        platform::free_block(store.content_nul_map, store.content_nul_map_words * sizeof(std::uint64_t));
    }
    store.content_nul_map = nullptr;
    store.content_nul_map_words = 0;
    store.table_placed = false;
}

void release_line_store(line_store& store) {
    release_line_table(store);
    if (store.text_buffer != nullptr) platform::free_block(store.text_buffer, store.buffer_bytes);
    store.text_buffer = nullptr;
    platform::close_file(store.input);
    store.input = platform::file{};
}

}  // namespace lines
