#include "lines/line_store.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/file_replacement.h"

namespace lines {

namespace {

// Files below this are counted, indexed and written by one thread: starting threads costs more.
constexpr std::uint64_t parallel_text_threshold = std::uint64_t{4} << 20;
// Parallel ranges per thread, so that a slow core does not hold up the rest.
constexpr unsigned ranges_per_thread = 4;
// Output is gathered into blocks of this size per thread before it is written.
constexpr std::uint64_t output_block_bytes = std::uint64_t{4} << 20;
// How many entries ahead the writer asks for a line's first bytes.
constexpr std::uint64_t prefetch_distance = 16;
// Outputs below this are written by one thread, in one sequence of writes.
constexpr std::uint64_t parallel_write_threshold = std::uint64_t{16} << 20;
// Entries per unit of the writer: small enough that every worker has a unit to gather while one
// writes, large enough that handing on the turn is rare next to the copying.
constexpr std::uint64_t entries_per_write_unit = 16384;

struct parallel_job {
    line_store* store;
    std::atomic<unsigned> next{0};
};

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

// Counts the LFs of a range and notes whether it holds any NUL.
void count_range(const char* bytes, text_range& range) {
    const byte_vector all_lf = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const byte_vector none = {};
    std::uint64_t line_ends = 0;
    byte_vector nuls = none;
    std::uint64_t at = range.begin;
    while (at + 16 <= range.end) {
        byte_vector lanes = none;
        for (unsigned round = 0; round < 255 && at + 16 <= range.end; ++round, at += 16) {
            byte_vector chunk;
            std::memcpy(&chunk, bytes + at, 16);
            lanes -= reinterpret_cast<byte_vector>(chunk == all_lf);
            nuls |= reinterpret_cast<byte_vector>(chunk == none);
        }
        line_ends += sum_of_lanes(lanes);
    }
    bool has_nul = sum_of_lanes(nuls) != 0;
    for (; at < range.end; ++at) {
        line_ends += bytes[at] == '\n';
        has_nul = has_nul || bytes[at] == '\0';
    }
    range.line_ends = line_ends;
    range.has_nul = has_nul;
}

void count_ranges(void* context, unsigned) {
    auto& job = *static_cast<parallel_job*>(context);
    line_store& store = *job.store;
    for (unsigned index; (index = job.next.fetch_add(1)) < store.range_count;) {
        count_range(store.text_buffer, store.ranges[index]);
    }
}

// Cuts the lines whose LF lies in `range` and stores the start of each line that follows one;
// `entry` is the table slot of the first such line.
void index_range(line_store& store, text_range& range, std::uint64_t entry) {
    char* const bytes = store.text_buffer;
    char** const table = store.line_table;
    const std::uint64_t size = store.file_size;
    std::uint64_t bare = 0;
    const char* at = bytes + range.begin;
    const char* const end = bytes + range.end;
    while (at < end) {
        const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        if (lf == nullptr) break;
        const std::uint64_t j = static_cast<std::uint64_t>(lf - bytes);
        if (j > 0 && bytes[j - 1] == '\r') {
            bytes[j - 1] = '\0';
        } else {
            bytes[j] = '\0';
            ++bare;
        }
        if (j + 1 < size) table[entry++] = bytes + j + 1;
        at = lf + 1;
    }
    range.bare_line_ends = bare;
}

struct index_job {
    line_store* store;
    std::uint64_t first_entry[most_text_ranges];
    std::atomic<unsigned> next{0};
};

void index_ranges(void* context, unsigned) {
    auto& job = *static_cast<index_job*>(context);
    for (unsigned index; (index = job.next.fetch_add(1)) < job.store->range_count;) {
        index_range(*job.store, job.store->ranges[index], job.first_entry[index]);
    }
}

bool is_content_nul(const line_store& store, std::uint64_t offset) {
    return offset < store.file_size && (store.content_nul_map[offset >> 3] >> (offset & 7) & 1) != 0;
}

// Lays ranges over the buffer, each starting just after an LF, about `count` of them.
void plan_ranges(line_store& store, unsigned count) {
    const std::uint64_t size = store.file_size;
    const std::uint64_t step = size / count + 1;
    unsigned used = 0;
    std::uint64_t begin = 0;
    while (begin < size && used < most_text_ranges) {
        std::uint64_t end = begin + step;
        if (end >= size || used + 1 == most_text_ranges) {
            end = size;
        } else {
            const void* lf = std::memchr(store.text_buffer + end, '\n', static_cast<size_t>(size - end));
            end = lf == nullptr ? size : static_cast<std::uint64_t>(static_cast<const char*>(lf) - store.text_buffer) + 1;
        }
        store.ranges[used++] = text_range{begin, end, 0, 0};
        begin = end;
    }
    store.range_count = used;
}

void mark_content_nuls(line_store& store) {
    const char* bytes = store.text_buffer;
    for (std::uint64_t at = 0; at < store.file_size; ++at) {
        if (bytes[at] == '\0') store.content_nul_map[at >> 3] |= static_cast<unsigned char>(1u << (at & 7));
    }
}

// --- Writing ---------------------------------------------------------------------------------

// After sorting, consecutive entries point all over the buffer: each line is a cache miss. Asking
// for the line a few entries ahead lets those misses overlap instead of queueing one by one.
inline void prefetch_line_ahead(const line_store& store, std::uint64_t k, std::uint64_t last) {
    if (k + prefetch_distance < last) __builtin_prefetch(store.line_table[k + prefetch_distance]);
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
    std::uint64_t units;
    char* first_block;      // the caller's block, for worker 0
    std::uint64_t first_capacity;
    std::atomic<std::uint64_t> next_unit{0};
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
}

void write_units(void* context, unsigned worker) {
    auto& job = *static_cast<write_job*>(context);
    const line_store& store = *job.store;
    char* block = worker == 0 ? job.first_block : static_cast<char*>(std::malloc(output_block_bytes));
    const std::uint64_t capacity = worker == 0 ? job.first_capacity : output_block_bytes;
    // A worker without a block leaves its share to the others.
    if (block == nullptr) return;
    for (std::uint64_t unit; (unit = job.next_unit.fetch_add(1)) < job.units;) {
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
    if (worker != 0) std::free(block);
}

bool write_table(const line_store& store, platform::file output, char* block, std::uint64_t capacity,
                 unsigned workers, bool at_offsets) {
    write_job job{};
    job.store = &store;
    job.output = output;
    job.at_offsets = at_offsets;
    job.units = (store.line_count + entries_per_write_unit - 1) / entries_per_write_unit;
    job.first_block = block;
    job.first_capacity = capacity;
    platform::run_workers(workers, write_units, &job);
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

}  // namespace

open_result open_input_file(line_store& store, const char* name) {
    if (!platform::open_existing_read_only(name, &store.input)) return open_result::open_failed;
    // A file system without locks is read unlocked.
    (void)platform::lock_shared(store.input);
    if (!platform::query_size(store.input, &store.file_size)) return open_result::size_failed;
    // One spare byte terminates a last line that has no line end of its own.
    store.block_size = store.file_size + 1;
    store.text_buffer = static_cast<char*>(platform::allocate_block(store.block_size));
    if (store.text_buffer == nullptr) return open_result::buffer_failed;
    return open_result::ok;
}

bool read_input_file(line_store& store) {
    std::uint64_t got = 0;
    const bool read = platform::read_from_start(store.input, store.text_buffer, store.file_size, &got, store.threads);
    platform::unlock(store.input);
    if (!read) return false;
    store.file_size = got;
    store.text_buffer[got] = '\0';
    return true;
}

std::uint64_t count_line_ends(line_store& store) {
    const std::uint64_t size = store.file_size;
    if (size == 0) {
        store.range_count = 0;
        return 0;
    }
    const unsigned threads = size < parallel_text_threshold ? 1 : store.threads;
    plan_ranges(store, threads * ranges_per_thread);
    parallel_job job{&store};
    platform::run_workers(threads, count_ranges, &job);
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
        store.line_table = static_cast<char**>(platform::allocate_block(count * sizeof(char*)));
        if (store.line_table == nullptr) return false;
        store.line_table[0] = store.text_buffer;
    }
    if (store.has_nul_bytes) {
        const std::uint64_t map_bytes = store.file_size / 8 + 1;
        store.content_nul_map = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(map_bytes), 1));
        if (store.content_nul_map == nullptr) return false;
    }
    return true;
}

void index_lines(line_store& store) {
    store.line_count = store.table_capacity;
    if (store.file_size == 0) return;
    if (store.content_nul_map != nullptr) mark_content_nuls(store);
    index_job job{};
    job.store = &store;
    std::uint64_t entry = 1;
    for (unsigned i = 0; i < store.range_count; ++i) {
        job.first_entry[i] = entry;
        entry += store.ranges[i].line_ends;
    }
    const unsigned threads = store.file_size < parallel_text_threshold ? 1 : store.threads;
    platform::run_workers(threads, index_ranges, &job);
}

std::uint64_t line_length(const line_store& store, const char* line) {
    if (store.content_nul_map == nullptr) return std::strlen(line);
    const char* at = line;
    for (;;) {
        at += std::strlen(at);
        if (!is_content_nul(store, static_cast<std::uint64_t>(at - store.text_buffer))) break;
        ++at;
    }
    return static_cast<std::uint64_t>(at - line);
}

std::uint64_t output_size(const line_store& store) {
    if (store.file_size == 0) return 0;
    std::uint64_t bare = 0;
    for (unsigned i = 0; i < store.range_count; ++i) bare += store.ranges[i].bare_line_ends;
    // A bare LF grows into CR LF; a last line without a line end gains both bytes.
    return store.file_size + bare + (store.last_line_unterminated ? 2 : 0);
}

bool write_lines(const line_store& store, platform::file output, bool at_offsets) {
    // Without the large block the lines still go out, through a small one: a reserved file must
    // not fail for want of a buffer.
    static char small_block[64 << 10];
    char* large_block = static_cast<char*>(std::malloc(static_cast<size_t>(output_block_bytes)));
    const unsigned workers = output_size(store) >= parallel_write_threshold && large_block != nullptr ? store.threads : 1;
    const bool written = large_block != nullptr
                             ? write_table(store, output, large_block, output_block_bytes, workers, at_offsets)
                             : write_table(store, output, small_block, sizeof small_block, 1, at_offsets);
    std::free(large_block);
    return written;
}

bool write_original_content(line_store& store, platform::file output) {
    if (store.text_buffer == nullptr) return false;
    restore_original_bytes(store);
    return platform::write_all_at(output, store.text_buffer, store.file_size, 0);
}

void release_line_store(line_store& store) {
    if (store.line_table != nullptr) platform::free_block(store.line_table, store.table_capacity * sizeof(char*));
    store.line_table = nullptr;
    std::free(store.content_nul_map);
    store.content_nul_map = nullptr;
    platform::free_block(store.text_buffer, store.block_size);
    store.text_buffer = nullptr;
    platform::close_file(store.input);
    store.input = platform::file{};
}

}  // namespace lines
