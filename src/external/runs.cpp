#include "external/runs.h"

#include <cstdlib>
#include <cstring>

#include "external/budget.h"
#include "order/sort_engine.h"
#include "platform/growing_blocks.h"

namespace external {

namespace {

// Bytes a line is taken to have before any line of the input has been counted; it decides how
// much of the first read's room is left to the line table. Later reads go by the lines seen.
constexpr std::uint64_t first_line_length_guess = 32;
// A chunk counts as full once less than this share of it is left.
constexpr std::uint64_t fill_slack_share = 16;
// Reads into one chunk at most. Each read aims at the room left, so two or three fill it; the
// rest allow for a stream's block growing and for a pipe's writer that is slow to deliver.
constexpr unsigned most_fill_reads = 32;
// A stream's chunk starts at this size and doubles as the stream turns out longer, so that a
// short input from a pipe takes little memory.
constexpr std::uint64_t first_stream_chunk = std::uint64_t{64} << 20;
// Bytes a sized file's chunk needs at most per byte of the file: a one-byte line is a byte of text
// and an entry of the table.
constexpr std::uint64_t most_chunk_per_text_byte = 1 + sizeof(char*);

// The text as the line store lays a buffer out; the line table follows it.
std::uint64_t text_area(std::uint64_t text) { return lines::text_buffer_bytes(text); }
std::uint64_t map_area(std::uint64_t text, bool has_nul) { return has_nul ? lines::nul_map_bytes(text) : 0; }

struct chunk {
    // The line store the chunk is cut and sorted in, and that counts pieces of it meanwhile: one
    // for the whole run, as each is large (its ranges) and the stack may not grow under a tight
    // address-space limit.
    lines::line_store* store = nullptr;
    char* bytes = nullptr;
    std::uint64_t capacity = 0;   // as allocated
    std::uint64_t held = 0;       // text at the front: the last chunk's unfinished tail, then what was read
    std::uint64_t line_ends = 0;  // LFs in the text held
    bool has_nul = false;
};

void announce(const chunk_settings& settings, bool first_chunk, phase step) {
    if (first_chunk && settings.shown.announce != nullptr) settings.shown.announce(settings.shown.context, step);
}

// Counts the LFs and notes the NULs of text [from, from + size) with the line store's counter.
void count_piece(chunk& c, std::uint64_t from, std::uint64_t size, platform::worker_pool& workers) {
    lines::line_store& view = *c.store;
    view.text_buffer = c.bytes + from;
    view.file_size = size;
    view.workers = &workers;
    const std::uint64_t counted = lines::count_line_ends(view);
    c.line_ends += counted - (size > 0 && view.last_line_unterminated ? 1 : 0);
    c.has_nul = c.has_nul || view.has_nul_bytes;
}

bool grow(chunk& c, std::uint64_t to) {
    void* grown = platform::grow_block(c.bytes, c.capacity, to);
    if (grown == nullptr) return false;
    c.bytes = static_cast<char*>(grown);
    c.capacity = to;
    return true;
}

// Bytes the chunk's text, table and map take with every line held so far.
std::uint64_t used_bytes(const chunk& c) {
    return text_area(c.held) + map_area(c.held, c.has_nul) + sizeof(char*) * (c.line_ends + 1);
}

enum class fill_result { ok, read_failed };

// Reads until the text and its table fill the chunk, growing it up to `limit`, or the input ends.
fill_result fill(chunk& c, input& in, std::uint64_t limit, std::uint64_t line_length, platform::worker_pool& workers) {
    for (unsigned reads = 0; !in.ended && reads < most_fill_reads;) {
        const std::uint64_t used = used_bytes(c);
        const std::uint64_t room = c.capacity > used ? c.capacity - used : 0;
        if (room < c.capacity / fill_slack_share || room <= 2 * 64) {
            // Short of memory to grow, the chunk goes on at the size it has.
            if (c.capacity < limit && grow(c, c.capacity * 2 < limit ? c.capacity * 2 : limit)) continue;
            break;
        }
        const std::uint64_t length = c.line_ends > 0 && c.held / c.line_ends > 0 ? c.held / c.line_ends : line_length;
        // The text grows by what is read and its whole-word rounding; the table by a line each.
        std::uint64_t want = (room - 2 * 64) / (length + sizeof(char*)) * length;
        // Lines longer than the room left: what is read may be part of one, so read all it can hold.
        if (want == 0) want = room - 2 * 64;
        std::uint64_t got = 0;
        if (!read_input(in, c.bytes + c.held, want, &got, workers)) return fill_result::read_failed;
        count_piece(c, c.held, got, workers);
        c.held += got;
        ++reads;
    }
    return fill_result::ok;
}

// The offset just after the `count`-th LF of the text held (count >= 1).
std::uint64_t after_line_end(chunk& c, std::uint64_t count, platform::worker_pool& workers) {
    if (count == c.line_ends) {
        const void* last = memrchr(c.bytes, '\n', static_cast<std::size_t>(c.held));
        return static_cast<std::uint64_t>(static_cast<const char*>(last) - c.bytes) + 1;
    }
    // The counter's ranges say which one holds that LF; only that one is searched.
    lines::line_store& view = *c.store;
    view.text_buffer = c.bytes;
    view.file_size = c.held;
    view.workers = &workers;
    lines::count_line_ends(view);
    std::uint64_t before = 0;
    for (unsigned i = 0; i < view.range_count; ++i) {
        const lines::text_range& range = view.ranges[i];
        if (before + range.line_ends < count) {
            before += range.line_ends;
            continue;
        }
        const char* at = c.bytes + range.begin;
        for (; before < count; ++before) {
            at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(c.bytes + range.end - at))) + 1;
        }
        return static_cast<std::uint64_t>(at - c.bytes);
    }
    return c.held;
}

// The free space the runs need, judged from the first: a sized input's runs grow with it as this
// chunk's run did; a stream's length is not known, so only the first run counts.
std::uint64_t expected_run_bytes(const input& in, std::uint64_t first_run, std::uint64_t first_text) {
    if (!in.sized || first_text == 0) return first_run;
    const double ratio = static_cast<double>(first_run) / static_cast<double>(first_text);
    return static_cast<std::uint64_t>(ratio * static_cast<double>(in.size));
}

chunk_result write_run(const input& in, const chunk_settings& settings, lines::line_store& store, run_set& runs) {
    const std::uint64_t size = lines::output_size(store);
    if (runs.count == 0) {
        if (!create_storage(*settings.folder, &runs.storage)) return chunk_result::write_failed;
        if (!has_room(*settings.folder, expected_run_bytes(in, size, store.file_size))) return chunk_result::no_space;
    }
    // Not reserved first, unlike an output: a full disk fails a write the same way, and writes into
    // reserved (unwritten) blocks cost ext4 about half again as much.
    if (!lines::write_lines_at(store, runs.storage, runs.end)) return chunk_result::write_failed;
    if (!add_run(runs, run{runs.end, size})) return chunk_result::memory_failed;
    runs.end += size;
    return chunk_result::runs_written;
}

std::uint64_t first_chunk_bytes(const input& in, std::uint64_t limit) {
    std::uint64_t bytes = limit;
    if (!in.sized && bytes > first_stream_chunk) bytes = first_stream_chunk;
    if (in.sized && in.size < (limit - 128) / most_chunk_per_text_byte) bytes = in.size * most_chunk_per_text_byte + 128;
    return bytes < least_chunk_bytes ? least_chunk_bytes : bytes;
}

}  // namespace

bool add_run(run_set& runs, run added) {
    if (runs.count == runs.capacity) {
        const std::size_t capacity = runs.capacity == 0 ? 64 : runs.capacity * 2;
        void* grown = std::realloc(runs.list, capacity * sizeof(run));
        if (grown == nullptr) return false;
        runs.list = static_cast<run*>(grown);
        runs.capacity = capacity;
    }
    runs.list[runs.count++] = added;
    return true;
}

void release_runs(run_set& runs) {
    platform::close_file(runs.storage);
    runs.storage = platform::file{};
    std::free(runs.list);
    runs.list = nullptr;
    runs.count = 0;
    runs.capacity = 0;
    runs.end = 0;
}

chunk_result sort_into_runs(input& in, const chunk_settings& settings, platform::worker_pool& workers,
                            lines::line_store* whole, run_set* runs, std::uint64_t* lines) {
    *lines = 0;
    std::uint64_t limit = settings.chunk_bytes < least_chunk_bytes ? least_chunk_bytes : settings.chunk_bytes;
    chunk c;
    c.store = whole;
    // Where memory is shorter than the budget said, smaller chunks: only more runs.
    for (c.capacity = first_chunk_bytes(in, limit); (c.bytes = static_cast<char*>(platform::allocate_block(c.capacity))) == nullptr;) {
        if (c.capacity / 2 < least_chunk_bytes) return chunk_result::memory_failed;
        c.capacity /= 2;
        limit = c.capacity;
    }
    std::uint64_t line_length = first_line_length_guess;
    chunk_result result = chunk_result::runs_written;
    for (bool first = true;;) {
        announce(settings, first, phase::reading);
        if (fill(c, in, limit, line_length, workers) != fill_result::ok) {
            result = chunk_result::read_failed;
            break;
        }
        if (c.held == 0 && !first) break;
        const bool open_last_line = in.ended && c.held > 0 && c.bytes[c.held - 1] != '\n';
        const std::uint64_t all_lines = c.line_ends + (open_last_line ? 1 : 0);
        const std::uint64_t text_end = text_area(c.held) + map_area(c.held, c.has_nul);
        const std::uint64_t fit = c.capacity > text_end ? (c.capacity - text_end) / sizeof(char*) : 0;
        std::uint64_t cut = c.held;
        if (!in.ended || all_lines > fit) {
            const std::uint64_t count = c.line_ends < fit ? c.line_ends : fit;
            if (count == 0) {
                // One line longer than the chunk, or no room left for a single entry: no line is
                // ever split, so the chunk grows past the budget to hold it.
                if (used_bytes(c) + c.capacity / fill_slack_share > c.capacity && !grow(c, c.capacity * 2)) {
                    result = chunk_result::memory_failed;
                    break;
                }
                if (c.capacity > limit) limit = c.capacity;
                continue;
            }
            cut = after_line_end(c, count, workers);
        }
        const bool last = in.ended && cut == c.held;

        lines::line_store& store = *whole;
        store.text_buffer = c.bytes;
        store.buffer_bytes = c.capacity;
        store.file_size = cut;
        store.workers = &workers;
        // The spare byte ends an open last line; a cut chunk's next byte is the next chunk's.
        if (last) c.bytes[cut] = '\0';
        announce(settings, first, phase::counting);
        const std::uint64_t count = lines::count_line_ends(store);
        announce(settings, first, phase::allocating);
        // After all the text held, the tail that goes on to the next chunk included.
        lines::place_line_table(store, count, c.bytes + text_area(c.held));
        announce(settings, first, phase::pointers);
        lines::index_lines(store);
        announce(settings, first, phase::sorting);
        order::engine_limits limits = order::default_limits;
        limits.most_working_bytes = static_cast<std::size_t>(settings.engine_bytes);
        order::sort_lines(store.line_table, store.line_count, settings.sort_flags, workers, store.has_nul_bytes,
                          limits);
        *lines += count;
        if (first && last && runs->count == 0) {
            store.input = in.file;
            in.file = platform::file{};
            return chunk_result::whole_input;
        }
        result = write_run(in, settings, store, *runs);
        lines::release_line_table(store);
        if (result != chunk_result::runs_written || last) break;
        if (count > 0 && cut / count > 0) line_length = cut / count;
        std::memmove(c.bytes, c.bytes + cut, static_cast<std::size_t>(c.held - cut));
        c.held -= cut;
        c.line_ends = 0;
        c.has_nul = false;
        count_piece(c, 0, c.held, workers);
        first = false;
    }
    platform::free_block(c.bytes, c.capacity);
    whole->text_buffer = nullptr;
    whole->buffer_bytes = 0;
    whole->file_size = 0;
    return result;
}

}  // namespace external
