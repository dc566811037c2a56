#include "pipeline/sort_input.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "external/held_lines.h"
#include "external/run_packing.h"
#include "external/run_reading.h"
#include "lines/line_format.h"
#include "order/sort_engine.h"
#include "platform/memory_limits.h"
#include "platform/platform.h"

namespace pipeline {

namespace {

using namespace order::pipeline_parts;

// The state of one pipeline as it goes from chunk to chunk.
struct chunk_loop {
    const sort_settings& settings;
    lines::input& in;
    sorted_input& sorted;
    lines::line_store& store;
    unsigned threads = 1;
    std::uint64_t limit = 0;        // the most a chunk may take
    std::uint64_t chunk = 0;        // what the budget leaves to a chunk and its sorter's keys
    double key_share = 0;           // the sorter's memory per byte of a chunk
    bool key_share_pending = false; // a stream's: judged from its first read
    std::uint64_t line_length = first_line_length_guess;
    bool first = true;              // the first chunk: its steps are shown
    bool holds_lines = false;       // a line longer than a chunk is held by its place in the input
    bool storage_ready = false;     // the runs' folder chosen and their storage made
    bool runs_prepared = false;     // and their packing and room judged, from the first run written
};

void announce(const chunk_loop& loop, step begun, std::uint64_t total, bool in_lines = false) {
    if (loop.first && loop.settings.announce != nullptr) loop.settings.announce(begun, total, in_lines);
}

// The chunk's limit once the sorter's share is known: the chunk and the keys within the budget.
void settle_key_share(chunk_loop& loop, double share) {
    loop.key_share = share;
    loop.key_share_pending = false;
    const auto keyed = static_cast<std::uint64_t>(static_cast<double>(loop.chunk) / (1.0 + share));
    loop.limit = std::max(keyed, external::least_chunk_bytes);
}

// The sorter's memory for `bytes` of text and table.
std::uint64_t key_bytes(const chunk_loop& loop, std::uint64_t bytes) {
    return static_cast<std::uint64_t>(loop.key_share * static_cast<double>(bytes));
}

// A sized input's share, from its first bytes read ahead (its offset unchanged). An input that
// cannot be read here fails on its real read.
double sampled_key_share(const sort_settings& settings, const lines::input& in) {
    const std::uint64_t bytes = std::min(in.size, key_sample_bytes);
    char* sample = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (sample == nullptr) return 0;
    std::uint64_t got = 0;
    const bool read = platform::read_at(in.file, sample, bytes, 0, &got);
    const double share = read ? settings.order.key_share(settings.order.context, sample, got) : 0;
    std::free(sample);
    return share;
}

// Reads until the text and its table fill the chunk, growing it up to the loop's limit, or the
// input ends. Fails on a read error.
bool fill(chunk_loop& loop) {
    lines::line_store& store = loop.store;
    for (unsigned reads = 0; !loop.in.ended && reads < most_fill_reads;) {
        const std::uint64_t used = lines::bytes_held_with_table(store);
        const std::uint64_t room = store.buffer_bytes > used ? store.buffer_bytes - used : 0;
        if (room < store.buffer_bytes / fill_slack_share || room <= chunk_rounding) {
            if (loop.key_share_pending) {
                settle_key_share(loop, loop.settings.order.key_share(loop.settings.order.context, store.text_buffer,
                                                                     store.held));
            }
            // Short of memory to grow, the chunk goes on at the size it has.
            if (store.buffer_bytes < loop.limit && lines::grow_text(store, std::min(2 * store.buffer_bytes, loop.limit))) {
                continue;
            }
            break;
        }
        const std::uint64_t line_ends = lines::line_ends_held(store);
        const std::uint64_t length =
            line_ends > 0 && store.held / line_ends > 0 ? store.held / line_ends : loop.line_length;
        // The text grows by what is read and its whole-word rounding; the table by a line each.
        std::uint64_t want = (room - chunk_rounding) / (length + sizeof(char*)) * length;
        // Lines longer than the room left: what is read may be part of one, so read all it can hold.
        if (want == 0) want = room - chunk_rounding;
        std::uint64_t got = 0;
        if (!lines::read_text(loop.in, store, want, &got)) return false;
        ++reads;
    }
    return true;
}

// The first chunk's block: the whole text of a sized file that fits the budget with its table
// (which then gets a block of its own), else a chunk of the budget, or less for a short file or a
// stream, which grows as it turns out longer.
std::uint64_t first_chunk_bytes(const chunk_loop& loop, bool whole_file) {
    const lines::input& in = loop.in;
    if (whole_file) return lines::text_buffer_bytes(in.size);
    std::uint64_t bytes = loop.limit;
    if (!in.sized && bytes > first_stream_chunk) bytes = first_stream_chunk;
    if (loop.key_share_pending && bytes > key_sample_bytes) bytes = key_sample_bytes;
    if (in.sized && in.size < (loop.limit - chunk_rounding) / most_chunk_per_text_byte) {
        bytes = in.size * most_chunk_per_text_byte + chunk_rounding;
    }
    return std::max(bytes, external::least_chunk_bytes);
}

sort_result as_sort_result(external::merge_result result) {
    switch (result) {
        case external::merge_result::ok: return sort_result::sorted;
        case external::merge_result::read_failed: return sort_result::storage_read_failed;
        case external::merge_result::damaged: return sort_result::storage_damaged;
        case external::merge_result::write_failed: return sort_result::storage_write_failed;
        case external::merge_result::memory_failed: return sort_result::memory_failed;
    }
    return sort_result::storage_write_failed;
}

// Before the first run or held line: the folder chosen and the storage made in it.
sort_result make_storage(chunk_loop& loop) {
    sorted_input& sorted = loop.sorted;
    if (loop.storage_ready) return sort_result::sorted;
    switch (external::choose_folder(loop.settings.folders, loop.settings.output_name, &sorted.folder)) {
        case external::folder_choice::chosen: break;
        case external::folder_choice::output_unusable: return sort_result::output_unusable;
        case external::folder_choice::too_long: return sort_result::storage_not_created;
    }
    if (!external::create_storage(sorted.folder, &sorted.runs.storage)) {
        sorted.error = platform::last_error_number();
        return sort_result::storage_not_created;
    }
    loop.storage_ready = true;
    return sort_result::sorted;
}

// Before the first run written: the storage, room in its folder for the runs, judged from the first (a
// sized input's runs grow with it as this chunk's run did; a stream's length is unknown, so only
// the first run counts), and whether the runs are packed. Only runs that could never fit are
// refused here: the merge passes' room beside them depends on how the runs come out, and GNU
// sort goes ahead where they might fit, so a pass that fills the folders fails as a run's write
// would. A later chunk that packs worse than the first only takes more room, up to its size:
// should that fill the folder, the write fails as it would unpacked.
sort_result prepare_runs(chunk_loop& loop) {
    sorted_input& sorted = loop.sorted;
    const sort_result made = make_storage(loop);
    if (made != sort_result::sorted) return made;
    loop.runs_prepared = true;
    const std::uint64_t run_bytes = lines::output_size(loop.store);
    std::uint64_t total = run_bytes;
    if (loop.in.sized && loop.store.file_size > 0) {
        const double ratio = static_cast<double>(run_bytes) / static_cast<double>(loop.store.file_size);
        total = std::max(run_bytes, static_cast<std::uint64_t>(ratio * static_cast<double>(loop.in.size)));
    }
    // The room counts packed runs packed.
    external::run_set& runs = sorted.runs;
    const external::packing_choice packing = external::choose_packing(
        loop.store, run_bytes, total, loop.in.sized ? loop.in.size : total, loop.settings.budget, loop.threads, sorted.folder);
    runs.packed = packing.packed;
    runs.head_bytes = external::line_head_bytes(loop.settings.order.lines.sort_flags);
    const std::uint64_t room = runs.packed ? external::packed_room(total, packing.share) : total;
    return external::has_room(sorted.folder, room) ? sort_result::sorted : sort_result::no_space;
}

// Sorts the lines the chunk's store holds; the table is already in place.
bool sort_chunk(chunk_loop& loop, std::uint64_t count, const order::engine_limits& limits) {
    lines::line_store& store = loop.store;
    announce(loop, step::pointers, store.file_size);
    lines::index_lines(store);
    announce(loop, step::sorting, count, true);
    if (loop.settings.order.sort_chunk != nullptr) {
        if (!loop.settings.order.sort_chunk(loop.settings.order.context, store, limits)) return false;
    } else {
        order::sort_lines(store.line_table, store.line_count, loop.settings.order.lines.sort_flags, *store.workers,
                          store.has_nul_bytes, limits, store.meter);
    }
    loop.sorted.line_count += store.line_count;
    return true;
}

// A sized file that fits the budget, read whole and sorted in memory, its table in a block of its
// own: true once it is (or a read failed: *result says), false when it turns out not to fit after
// all, with its text held for the chunks.
bool sort_whole_file(chunk_loop& loop, sort_result* result) {
    lines::line_store& store = loop.store;
    announce(loop, step::reading, loop.in.size);
    std::uint64_t got = 0;
    if (!lines::read_text(loop.in, store, loop.in.size, &got)) {
        loop.sorted.error = loop.in.error;
        *result = sort_result::read_failed;
        return true;
    }
    announce(loop, step::counting, store.held);
    lines::take_lines(store, store.held);
    const std::uint64_t count = lines::count_line_ends(store);
    const std::uint64_t need = external::in_memory_need(store.file_size, count, store.has_nul_bytes, loop.threads);
    if (need + key_bytes(loop, store.file_size + count * sizeof(char*)) > loop.settings.budget) return false;
    announce(loop, step::allocating, 0);
    if (!lines::allocate_line_table(store, count)) {
        lines::release_line_table(store);
        return false;
    }
    *result = sort_chunk(loop, count, order::default_limits) ? sort_result::sorted : sort_result::memory_failed;
    return true;
}

// The loop over the chunks and the memory the engine may take beside a chunk: what the chunk and
// the thread reading ahead leave of the budget; below the engine's own need it sorts with less.
order::engine_limits start_loop(chunk_loop& loop) {
    const sort_settings& settings = loop.settings;
    sorted_input& sorted = loop.sorted;
    sorted.merge_by = settings.order.lines;
    sorted.format = settings.order.format;
    sorted.runs.format = settings.order.format;
    loop.store.format = settings.order.format;
    sorted.restorable = settings.restorable;
    sorted.workers = settings.workers;
    sorted.meter = settings.meter;
    loop.store.workers = settings.workers;
    loop.store.meter = settings.meter;
    loop.in.meter = settings.meter;
    loop.threads = platform::worker_count(*settings.workers);
    loop.chunk = external::chunk_bytes(settings.budget, loop.threads);
    loop.limit = std::max(loop.chunk, external::least_chunk_bytes);
    if (settings.order.key_share != nullptr) {
        if (loop.in.sized) {
            settle_key_share(loop, sampled_key_share(settings, loop.in));
        } else {
            loop.key_share_pending = true;
        }
    }
    // Held lines are read again by the merge: only from an input that stays locked, and as it was
    // when its reading began, which its stamp tells.
    loop.holds_lines = settings.hold_long_lines && !settings.drop_equal_keys && settings.order.sort_chunk == nullptr &&
                       !order::keyed(settings.order.lines) &&
                       external::start_holding(loop.in, settings.order.lines.sort_flags, sorted.runs.held);
    order::engine_limits limits = order::default_limits;
    const std::uint64_t taken = loop.chunk + platform::read_ahead_stack_bytes;
    limits.most_working_bytes = static_cast<std::size_t>(settings.budget > taken ? settings.budget - taken : 0);
    return limits;
}

// The fast path: a sized file that fits the budget is read whole and sorted in memory. True when
// that ended the sort (*result says how); false when the input goes on in chunks, its first chunk
// allocated (and, where the whole file was read but did not fit after all, holding its text).
bool try_whole_file(chunk_loop& loop, sort_result* result) {
    const lines::input& in = loop.in;
    lines::line_store& store = loop.store;
    bool whole_file = in.sized &&
                      external::in_memory_need(in.size, 0, false, loop.threads) + key_bytes(loop, in.size) <=
                          loop.settings.budget;
    if (whole_file && !lines::allocate_text(store, first_chunk_bytes(loop, true))) whole_file = false;
    if (whole_file) {
        if (sort_whole_file(loop, result)) return true;
        // Larger than the memory at hand after all: its text becomes the first chunk.
        if (!lines::grow_text(store, std::max(loop.limit, store.buffer_bytes))) {
            *result = sort_result::memory_failed;
            return true;
        }
        return false;
    }
    // Where memory is shorter than the budget said, smaller chunks: only more runs.
    std::uint64_t bytes = first_chunk_bytes(loop, false);
    while (!lines::allocate_text(store, bytes)) {
        if (bytes / 2 < external::least_chunk_bytes) {
            *result = sort_result::no_text_buffer;
            return true;
        }
        bytes /= 2;
        loop.limit = bytes;
    }
    return false;
}

// Where the chunk just read is cut: after its last whole line that fits with the table, or at
// the end of the input. No line is ever split: one longer than the chunk (or no room left for a
// single entry) grows the chunk past the budget to hold it, and `cut_result::grown` asks for more
// text before the chunk is cut.
// A line longer than the chunk that can be held by its place in the input is `held` instead: the
// chunk holds its first part alone.
enum class cut_result { cut, grown, held, memory_failed };

cut_result cut_chunk(chunk_loop& loop, std::uint64_t* cut) {
    lines::input& in = loop.in;
    lines::line_store& store = loop.store;
    const bool open_last_line = in.ended && store.held > 0 && store.text_buffer[store.held - 1] != store.format.end;
    const std::uint64_t line_ends = lines::line_ends_held(store);
    const std::uint64_t map = lines::nul_held(store) ? lines::nul_map_bytes(store.held) : 0;
    const std::uint64_t text_end = lines::text_buffer_bytes(store.held) + map;
    const std::uint64_t fit = store.buffer_bytes > text_end ? (store.buffer_bytes - text_end) / sizeof(char*) : 0;
    *cut = store.held;
    if (in.ended && line_ends + (open_last_line ? 1 : 0) <= fit) return cut_result::cut;
    const std::uint64_t count = std::min(line_ends, fit);
    if (count > 0) {
        *cut = lines::after_line_end(store, count);
        return cut_result::cut;
    }
    const bool full = lines::bytes_held_with_table(store) + store.buffer_bytes / fill_slack_share > store.buffer_bytes;
    if (full && loop.holds_lines && !in.ended && store.buffer_bytes >= loop.limit) {
        if (line_ends == 0) return cut_result::held;
        // Whole lines before a line too long to leave room for their table: they are the chunk,
        // and the long line's start goes back to the input, to be held from there.
        const std::uint64_t lines_end = lines::after_line_end(store, line_ends);
        if (lines::text_buffer_bytes(lines_end) + line_ends * sizeof(char*) <= store.buffer_bytes / 2) {
            lines::read_again_from(loop.in, loop.in.offset - (store.held - lines_end));
            lines::drop_text_after(store, lines_end);
            *cut = lines_end;
            return cut_result::cut;
        }
    }
    if (full && !lines::grow_text(store, 2 * store.buffer_bytes)) return cut_result::memory_failed;
    loop.limit = std::max(loop.limit, store.buffer_bytes);
    return cut_result::grown;
}

// Cuts the text held up to `cut` into lines and lays out their table, after all the text held
// (the tail that goes on to the next chunk included); the number of lines.
std::uint64_t index_chunk(chunk_loop& loop, std::uint64_t cut) {
    announce(loop, step::counting, cut);
    lines::take_lines(loop.store, cut);
    const std::uint64_t count = lines::count_line_ends(loop.store);
    announce(loop, step::allocating, 0);
    lines::place_line_table(loop.store, count);
    return count;
}

// The next chunk comes in from the disk while this one is sorted and written, as much of it as
// memory has room for beside the run: bytes read ahead and pushed out again before they are used
// would be read twice.
void read_next_chunk_ahead(chunk_loop& loop) {
    if (loop.store.buffer_bytes < least_read_ahead_bytes) return;
    lines::read_ahead(loop.in, std::min(loop.store.buffer_bytes, platform::memory_room_left().bytes / read_ahead_room_share));
}

// The sorted chunk as a run in the temporary storage; the first also chooses the storage.
sort_result write_chunk_run(chunk_loop& loop) {
    sort_result result = loop.runs_prepared ? sort_result::sorted : prepare_runs(loop);
    if (result != sort_result::sorted) return result;
    switch (external::write_run(loop.sorted.runs, loop.sorted.folder, loop.store)) {
        case external::run_write_result::written: return sort_result::sorted;
        case external::run_write_result::create_failed:
            loop.sorted.error = platform::last_error_number();
            return sort_result::storage_not_created;
        case external::run_write_result::write_failed: return sort_result::storage_write_failed;
        case external::run_write_result::memory_failed: return sort_result::memory_failed;
    }
    return sort_result::storage_write_failed;
}

// Moves the text after the cut to the front for the next chunk. After the first chunk, the rest
// of the input shows as one step: the bytes read of what is left.
void begin_next_chunk(chunk_loop& loop, std::uint64_t cut, std::uint64_t count) {
    if (count > 0 && cut / count > 0) loop.line_length = cut / count;
    lines::keep_tail(loop.store);
    if (!loop.first) return;
    announce(loop, step::sorting, loop.in.sized ? loop.in.size - loop.in.offset : 0);
    loop.first = false;
    loop.store.meter = nullptr;
}

// The line the chunk begins, longer than a chunk, as a run of its own held by its place in the
// input: read on in pieces through the chunk's block to its end, summed, and passed over; the
// chunk then holds nothing.
sort_result hold_line(chunk_loop& loop) {
    const sort_result made = make_storage(loop);
    if (made != sort_result::sorted) return made;
    const std::uint64_t counted = loop.store.held;  // read already, and shown
    std::uint64_t passed = 0;
    int error = 0;
    switch (external::hold_first_line(loop.in, loop.store, loop.settings.order.format,
                                      external::line_head_bytes(loop.settings.order.lines.sort_flags), loop.sorted.runs,
                                      &passed, &error)) {
        case external::read_status::ok: break;
        case external::read_status::memory_failed: return sort_result::memory_failed;
        case external::read_status::read_failed:
        case external::read_status::damaged: loop.sorted.error = error; return sort_result::read_failed;
    }
    platform::add_progress(loop.in.meter, passed > counted ? passed - counted : 0);
    ++loop.sorted.line_count;
    begin_next_chunk(loop, 0, 0);
    return sort_result::sorted;
}

// What one pass of the chunk loop came to.
enum class chunk_outcome { next, all_in_memory, all_in_runs, failed };

// Reads, cuts, sorts and writes one chunk. *result says why on `failed`.
chunk_outcome take_chunk(chunk_loop& loop, const order::engine_limits& limits, sort_result* result) {
    const sort_settings& settings = loop.settings;
    lines::line_store& store = loop.store;
    announce(loop, step::reading, loop.in.sized ? loop.in.size : 0);
    if (!fill(loop)) {
        loop.sorted.error = loop.in.error;
        *result = sort_result::read_failed;
        return chunk_outcome::failed;
    }
    if (loop.key_share_pending) {
        settle_key_share(loop, settings.order.key_share(settings.order.context, store.text_buffer, store.held));
    }
    if (store.held == 0 && !loop.first) return chunk_outcome::all_in_runs;
    std::uint64_t cut = 0;
    switch (cut_chunk(loop, &cut)) {
        case cut_result::cut: break;
        case cut_result::grown: return chunk_outcome::next;
        case cut_result::held:
            *result = hold_line(loop);
            if (*result != sort_result::sorted) return chunk_outcome::failed;
            return loop.in.ended ? chunk_outcome::all_in_runs : chunk_outcome::next;
        case cut_result::memory_failed: *result = sort_result::memory_failed; return chunk_outcome::failed;
    }
    const bool last = loop.in.ended && cut == store.held;
    const std::uint64_t count = index_chunk(loop, cut);
    if (!last) read_next_chunk_ahead(loop);
    if (!sort_chunk(loop, count, limits)) {
        *result = sort_result::memory_failed;
        return chunk_outcome::failed;
    }
    // The input came whole into one chunk after all: it is sorted in memory.
    if (loop.first && last) return chunk_outcome::all_in_memory;
    *result = write_chunk_run(loop);
    if (*result != sort_result::sorted) return chunk_outcome::failed;
    if (last) return chunk_outcome::all_in_runs;
    begin_next_chunk(loop, cut, count);
    return chunk_outcome::next;
}

// The merge passes before the last (which is the write): down to what one merge takes, then, for
// -u, one merge that keeps the first of lines that compare equal.
sort_result merge_runs_down(const chunk_loop& loop) {
    const sort_settings& settings = loop.settings;
    sorted_input& sorted = loop.sorted;
    sorted.in_runs = true;
    // A held line's head, read for the merge, is longer than any other line of the runs: it then
    // compares with each of them as the whole line would.
    const std::uint64_t longest = external::longest_line_bound(sorted.runs);
    sorted.runs.held.head_bytes = std::max(longest + 2, external::line_head_bytes(settings.order.lines.sort_flags) + 1);
    sorted.plan = external::plan_merge(settings.budget, loop.threads, sorted.runs.count,
                                       longest, sorted.runs.packed);
    platform::keep_threads(*settings.workers, sorted.plan.threads);
    // Each merge pass before the last rewrites every run once.
    const std::uint64_t passes = external::merges_for(sorted.runs.count, sorted.plan.fan_in) - 1;
    if (passes > 0 && settings.announce != nullptr) settings.announce(step::sorting, passes * sorted.runs.end, false);
    sort_result reduced = as_sort_result(external::reduce_runs(sorted.runs, sorted.folder, settings.order.lines,
                                                               sorted.plan, *settings.workers, settings.meter));
    if (reduced == sort_result::sorted && settings.drop_equal_keys) {
        reduced = as_sort_result(external::merge_dropping_equal_keys(sorted.runs, sorted.folder, settings.order.lines,
                                                                     sorted.plan, *settings.workers));
    }
    return reduced;
}

}  // namespace

sort_result sort_input(lines::input& in, const sort_settings& settings, sorted_input* out) {
    sorted_input& sorted = *out;
    chunk_loop loop{settings, in, sorted, sorted.chunk};
    const order::engine_limits limits = start_loop(loop);
    sort_result result = sort_result::sorted;
    if (try_whole_file(loop, &result)) {
        if (result != sort_result::sorted) release_sorted(sorted);
        return result;
    }
    for (;;) {
        const chunk_outcome outcome = take_chunk(loop, limits, &result);
        if (outcome == chunk_outcome::next) continue;
        if (outcome == chunk_outcome::all_in_memory) return sort_result::sorted;
        if (outcome == chunk_outcome::failed) {
            if (result == sort_result::storage_write_failed) sorted.error = sorted.runs.write_error;
            release_sorted(sorted);
            return result;
        }
        break;
    }
    lines::release_line_store(sorted.chunk);
    sorted.chunk.meter = settings.meter;
    result = merge_runs_down(loop);
    if (result == sort_result::storage_write_failed) sorted.error = sorted.runs.write_error;
    if (result != sort_result::sorted) release_sorted(sorted);
    return result;
}

void release_sorted(sorted_input& sorted) {
    lines::release_line_store(sorted.chunk);
    external::release_runs(sorted.runs);
    sorted.in_runs = false;
}

}  // namespace pipeline
