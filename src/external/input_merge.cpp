#include "external/input_merge.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "external/input_cursor.h"
#include "external/input_split.h"
#include "external/merge_keys.h"
#include "lines/block_writer.h"
#include "order/multiway_merge.h"
#include "platform/temporary_files.h"

namespace external {

namespace {

// Each worker's output block: large enough that a stream's handovers between workers are rare,
// small enough that all of them stay a small part of the memory.
constexpr std::uint64_t merge_output_bytes = std::uint64_t{1} << 20;

// The block an input is copied through into the merge's own file.
constexpr std::uint64_t copy_block_bytes = std::uint64_t{1} << 20;

// One input's cursor in a worker's hands, with its current line's key and, while the merge checks
// the order, the line before it.
struct lane {
    input_cursor cursor;
    byte_buffer key;
    std::size_t key_length = 0;
    byte_buffer previous_key;
    std::size_t previous_key_length = 0;
    byte_buffer previous_line;
    std::uint64_t previous_line_length = 0;
    bool has_previous = false;
};

struct worker_state {
    lane* lanes = nullptr;
    std::size_t* losers = nullptr;
    char* output = nullptr;
    byte_buffer last_key;  // -u: the last line put out, its key and its text
    std::size_t last_key_length = 0;
    byte_buffer last_line;
    std::uint64_t last_line_length = 0;
    bool wrote_any = false;
};

enum class slice_result { ok, disorder, read_failed, memory_failed, write_failed };

// One pass over the slices of a group of sources: into a block job, or only counting.
struct pass {
    const input_merge* merge = nullptr;
    const merge_source* sources = nullptr;
    std::size_t count = 0;
    std::size_t slices = 1;
    const std::uint64_t* bounds = nullptr;
    bool checks_order = false;
    bool drop_equal_lines = false;
    bool keyed = false;
    lines::block_job* writer = nullptr;           // null: only counted
    const std::uint64_t* slice_places = nullptr;  // known places: each slice's first byte, absolute
    std::uint64_t* slice_bytes = nullptr;         // each slice's bytes put out
    worker_state* states = nullptr;
    std::atomic<int> failure{0};                  // a slice_result other than ok, once one occurred
    std::atomic<std::size_t> failed_source{0};
    std::atomic<int> failed_error{0};             // its error number, for a failed read
};

void release_state(worker_state& state, std::size_t count) {
    if (state.lanes != nullptr) {
        for (std::size_t r = 0; r < count; ++r) {
            lane& l = state.lanes[r];
            free_input_cursor(l.cursor);
            free_buffer(l.key);
            free_buffer(l.previous_key);
            free_buffer(l.previous_line);
        }
    }
    delete[] state.lanes;
    std::free(state.losers);
    std::free(state.output);
    free_buffer(state.last_key);
    free_buffer(state.last_line);
    state = worker_state{};
}

bool prepare_state(worker_state& state, std::size_t count, bool writes) {
    state.lanes = new (std::nothrow) lane[count];
    state.losers = static_cast<std::size_t*>(std::calloc(count, sizeof(std::size_t)));
    if (writes) state.output = static_cast<char*>(std::malloc(static_cast<std::size_t>(merge_output_bytes)));
    if (state.lanes == nullptr || state.losers == nullptr || (writes && state.output == nullptr)) return false;
    for (std::size_t r = 0; r < count; ++r) {
        if (!ready_input_cursor(state.lanes[r].cursor, input_block_bytes)) return false;
    }
    return true;
}

// A line with its key: under an order without a key maker the line is its own key.
struct line_view {
    const char* key;
    std::size_t key_length;
    const char* line;
    std::uint64_t length;
};

inline line_view current_of(const lane& l, bool keyed) {
    if (keyed) return line_view{l.key.bytes, l.key_length, l.cursor.line, l.cursor.length};
    return line_view{l.cursor.line, static_cast<std::size_t>(l.cursor.length), l.cursor.line, l.cursor.length};
}

inline line_view previous_of(const lane& l) {
    return line_view{l.previous_key.bytes, l.previous_key_length, l.previous_line.bytes, l.previous_line_length};
}

inline int compare_views(const order::line_order& by, const line_view& a, const line_view& b) {
    return order::compare_keyed_lines(by, a.key, a.key_length, a.line, static_cast<std::size_t>(a.length), b.key,
                                      b.key_length, b.line, static_cast<std::size_t>(b.length));
}

// A worker's lanes as the merge's sequences.
struct lane_sequences {
    const lane* lanes;
    const order::line_order* by;
    bool keyed;
    bool done(std::size_t r) const { return lanes[r].cursor.done; }
    int compare(std::size_t a, std::size_t b) const {
        return compare_views(*by, current_of(lanes[a], keyed), current_of(lanes[b], keyed));
    }
};

bool copy_into(byte_buffer& into, const char* bytes, std::uint64_t length) {
    if (!make_room(into, length)) return false;
    if (length > 0) std::memcpy(into.bytes, bytes, static_cast<std::size_t>(length));
    return true;
}

slice_result as_slice_result(read_status status) {
    switch (status) {
        case read_status::ok: return slice_result::ok;
        case read_status::memory_failed: return slice_result::memory_failed;
        case read_status::read_failed:
        case read_status::damaged: return slice_result::read_failed;
    }
    return slice_result::read_failed;
}

// The current line of lane l becomes the one before, for the check of the next.
bool keep_as_previous(const pass& p, lane& l) {
    if (p.keyed) {
        std::swap(l.key, l.previous_key);
        l.previous_key_length = l.key_length;
    } else {
        if (!copy_into(l.previous_key, l.cursor.line, l.cursor.length)) return false;
        l.previous_key_length = static_cast<std::size_t>(l.cursor.length);
    }
    if (p.merge->by.ties != nullptr) {
        if (!copy_into(l.previous_line, l.cursor.line, l.cursor.length)) return false;
        l.previous_line_length = l.cursor.length;
    }
    l.has_previous = true;
    return true;
}

// False when the lane's current line goes before the one before it.
bool follows_previous(const pass& p, const lane& l) {
    return !l.has_previous || compare_views(p.merge->by, previous_of(l), current_of(l, p.keyed)) <= 0;
}

// Moves lane r to its next line and makes that line's key; a lone source put out as it stands
// needs none.
slice_result step(const pass& p, worker_state& state, std::size_t r) {
    lane& l = state.lanes[r];
    if (p.checks_order && l.cursor.line != nullptr && !l.cursor.done && !keep_as_previous(p, l)) {
        return slice_result::memory_failed;
    }
    read_status status = advance_input(l.cursor);
    if (status != read_status::ok) return as_slice_result(status);
    if (l.cursor.done) return slice_result::ok;
    if (p.count == 1 && !p.checks_order && !p.drop_equal_lines) return slice_result::ok;
    if (p.keyed) status = make_line_key(p.merge->by, l.cursor.line, l.cursor.length, l.key, &l.key_length);
    if (status != read_status::ok) return as_slice_result(status);
    return !p.checks_order || follows_previous(p, l) ? slice_result::ok : slice_result::disorder;
}

// The check across the slice's end: the last line of each source against the next slice's first.
slice_result check_past_stop(const pass& p, worker_state& state, std::size_t r) {
    lane& l = state.lanes[r];
    bool found = false;
    read_status status = peek_past_stop(l.cursor, &found);
    if (status != read_status::ok) return as_slice_result(status);
    if (!found || !l.has_previous) return slice_result::ok;
    if (p.keyed) status = make_line_key(p.merge->by, l.cursor.line, l.cursor.length, l.key, &l.key_length);
    if (status != read_status::ok) return as_slice_result(status);
    return follows_previous(p, l) ? slice_result::ok : slice_result::disorder;
}

bool same_as_last(const pass& p, const worker_state& state, const lane& l) {
    const line_view last{state.last_key.bytes, state.last_key_length, state.last_line.bytes, state.last_line_length};
    return state.wrote_any && compare_views(p.merge->by, last, current_of(l, p.keyed)) == 0;
}

bool remember_line(const pass& p, worker_state& state, const lane& l) {
    const line_view line = current_of(l, p.keyed);
    if (!copy_into(state.last_key, line.key, line.key_length)) return false;
    state.last_key_length = line.key_length;
    if (p.merge->by.ties != nullptr) {
        if (!copy_into(state.last_line, line.line, line.length)) return false;
        state.last_line_length = line.length;
    }
    state.wrote_any = true;
    return true;
}

slice_result merge_slice(pass& p, worker_state& state, lines::unit_output* out, std::size_t slice, std::uint64_t* bytes,
                         std::size_t* failed_source) {
    const char end_byte = p.merge->format.end;
    state.wrote_any = false;
    for (std::size_t r = 0; r < p.count; ++r) {
        lane& l = state.lanes[r];
        start_input_cursor(l.cursor, p.sources[r].file, p.sources[r].end, p.bounds[slice * p.count + r],
                           p.bounds[(slice + 1) * p.count + r], end_byte);
        l.has_previous = false;
        const slice_result result = step(p, state, r);
        if (result != slice_result::ok) {
            *failed_source = r;
            return result;
        }
    }
    const lane_sequences sequences{state.lanes, &p.merge->by, p.keyed};
    slice_result result = slice_result::ok;
    std::uint64_t put = 0;
    (void)order::merge_sequences(sequences, p.count, state.losers, [&](std::size_t r) {
        const lane& l = state.lanes[r];
        if (!p.drop_equal_lines || !same_as_last(p, state, l)) {
            if (out != nullptr && !lines::put_line(*out, l.cursor.line, l.cursor.length)) {
                result = slice_result::write_failed;
                return false;
            }
            put += l.cursor.length + 1;
            if (p.drop_equal_lines && !remember_line(p, state, l)) {
                result = slice_result::memory_failed;
                return false;
            }
        }
        result = step(p, state, r);
        if (result != slice_result::ok) *failed_source = r;
        return result == slice_result::ok;
    });
    for (std::size_t r = 0; result == slice_result::ok && p.checks_order && r < p.count; ++r) {
        result = check_past_stop(p, state, r);
        if (result != slice_result::ok) *failed_source = r;
    }
    *bytes = put;
    return result;
}

void run_slice(pass& p, std::size_t slice, unsigned worker) {
    worker_state& state = p.states[worker];
    lines::unit_output out;
    if (p.writer != nullptr) {
        const std::uint64_t place = p.slice_places != nullptr ? p.slice_places[slice] : 0;
        out = lines::begin_unit(*p.writer, slice, state.output, merge_output_bytes, place);
    }
    if (p.failure.load(std::memory_order_relaxed) == 0) {
        std::uint64_t bytes = 0;
        std::size_t failed_source = 0;
        const slice_result result = merge_slice(p, state, p.writer != nullptr ? &out : nullptr, slice, &bytes, &failed_source);
        p.slice_bytes[slice] = bytes;
        if (result != slice_result::ok) {
            int none = 0;
            if (p.failure.compare_exchange_strong(none, static_cast<int>(result))) {
                p.failed_source.store(failed_source);
                p.failed_error.store(state.lanes != nullptr ? state.lanes[failed_source].cursor.error : 0);
            }
        }
    }
    // Every slice ends, even after a failure, so that no later one waits for its turn forever.
    if (p.writer != nullptr) lines::end_unit(out);
}

struct pass_outcome {
    slice_result result = slice_result::ok;
    std::size_t failed_source = 0;
    int error = 0;
    std::uint64_t bytes = 0;
};

// Merges `count` sources cut into `slices` at `bounds` on up to `threads` workers: into `target`
// (from `offset`, at offsets or in sequence) or, with no target, only counting the bytes.
pass_outcome run_pass(const input_merge& merge, const merge_source* sources, std::size_t count, std::size_t slices,
                      const std::uint64_t* bounds, unsigned threads, bool checks_order, const platform::file* target,
                      bool at_offsets, std::uint64_t offset) {
    pass_outcome outcome;
    pass p;
    p.merge = &merge;
    p.sources = sources;
    p.count = count;
    p.slices = slices;
    p.bounds = bounds;
    p.checks_order = checks_order;
    p.drop_equal_lines = merge.drop_equal_lines;
    p.keyed = order::keyed(merge.by);
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(slices)));
    p.slice_bytes = static_cast<std::uint64_t*>(std::calloc(slices, sizeof(std::uint64_t)));
    p.states = new (std::nothrow) worker_state[threads];
    const bool known_places = target != nullptr && at_offsets && !merge.drop_equal_lines;
    std::uint64_t* places = known_places ? static_cast<std::uint64_t*>(std::calloc(slices, sizeof(std::uint64_t))) : nullptr;
    lines::block_job writer;
    outcome.result = slice_result::memory_failed;
    bool ready = p.slice_bytes != nullptr && p.states != nullptr && (!known_places || places != nullptr);
    if (ready && known_places) {
        std::uint64_t at = offset;
        for (std::size_t s = 0; s < slices; ++s) {
            places[s] = at;
            for (std::size_t r = 0; r < count; ++r) {
                const std::uint64_t begin = bounds[s * count + r];
                const std::uint64_t end = bounds[(s + 1) * count + r];
                at += end - begin;
                if (end > begin && end == sources[r].end && sources[r].ends_unfinished) ++at;
            }
        }
        p.slice_places = places;
    }
    if (ready && target != nullptr) {
        writer.file = *target;
        writer.at_offsets = at_offsets;
        writer.offset = offset;
        writer.known_places = known_places;
        writer.format = merge.format;
        ready = lines::begin_block_job(writer, slices);
        if (ready) p.writer = &writer;
    }
    unsigned prepared = 0;
    if (ready) {
        // Every worker's blocks before the first byte is written; a worker without them sits out.
        while (prepared < threads && prepare_state(p.states[prepared], count, target != nullptr)) ++prepared;
    }
    if (ready && prepared == 0) p.failure.store(static_cast<int>(slice_result::memory_failed));
    if (ready) {
        if (prepared > 0) {
            platform::run_job(*merge.workers, slices, [&p](std::size_t slice, unsigned worker) { run_slice(p, slice, worker); },
                              prepared);
        }
        const bool written = p.writer == nullptr || lines::end_block_job(writer);
        outcome.result = static_cast<slice_result>(p.failure.load());
        outcome.failed_source = p.failed_source.load();
        outcome.error = p.failed_error.load();
        if (outcome.result == slice_result::ok && !written) outcome.result = slice_result::write_failed;
        for (std::size_t s = 0; s < slices; ++s) outcome.bytes += p.slice_bytes[s];
    }
    if (p.states != nullptr) {
        for (unsigned w = 0; w < threads; ++w) release_state(p.states[w], count);
    }
    delete[] p.states;
    std::free(p.slice_bytes);
    std::free(places);
    return outcome;
}

input_merge_result fail_with(input_merge& merge, input_merge_result result, std::size_t input, int error) {
    merge.failed_input = input;
    merge.error = error;
    return result;
}

input_merge_result as_merge_result(input_merge& merge, const pass_outcome& outcome, const merge_source* sources) {
    switch (outcome.result) {
        case slice_result::ok:
        case slice_result::disorder: return input_merge_result::ok;
        case slice_result::memory_failed: return input_merge_result::memory_failed;
        case slice_result::write_failed: return fail_with(merge, input_merge_result::write_failed, 0, platform::last_error_number());
        case slice_result::read_failed:
            return fail_with(merge, input_merge_result::read_failed, sources[outcome.failed_source].input, outcome.error);
    }
    return input_merge_result::memory_failed;
}

// --- The inputs --------------------------------------------------------------------------------

input_merge_result have_storage(input_merge& merge) {
    if (merge.storage.descriptor >= 0) return input_merge_result::ok;
    if (platform::create_unnamed_file(merge.folder, &merge.storage)) return input_merge_result::ok;
    return fail_with(merge, input_merge_result::storage_not_created, 0, platform::last_error_number());
}

// Copies input `input`, open as `from` (a stream, or a regular file read at offsets from 0), into
// the merge's own file: its source becomes that region.
input_merge_result copy_into_storage(input_merge& merge, platform::file from, bool stream, std::size_t input,
                                     merge_source* source) {
    input_merge_result result = have_storage(merge);
    if (result != input_merge_result::ok) return result;
    char* block = static_cast<char*>(std::malloc(static_cast<std::size_t>(copy_block_bytes)));
    if (block == nullptr) return input_merge_result::memory_failed;
    const std::uint64_t begin = merge.storage_end;
    std::uint64_t copied = 0;
    char last = merge.format.end;
    for (;;) {
        std::uint64_t got = 0;
        const bool read = stream ? platform::read_stream(from, block, copy_block_bytes, &got)
                                 : platform::read_at(from, block, copy_block_bytes, copied, &got);
        if (!read) {
            result = fail_with(merge, input_merge_result::read_failed, input, platform::last_error_number());
            break;
        }
        if (got == 0) break;
        if (!platform::write_all_at(merge.storage, block, got, begin + copied)) {
            result = fail_with(merge, input_merge_result::storage_failed, input, platform::last_error_number());
            break;
        }
        last = block[got - 1];
        copied += got;
        if (stream && got < copy_block_bytes) break;
    }
    std::free(block);
    if (result != input_merge_result::ok) return result;
    merge.storage_end += copied;
    source->file = merge.storage;
    source->own_storage = true;
    source->input = input;
    source->begin = begin;
    source->end = begin + copied;
    source->ends_unfinished = copied > 0 && last != merge.format.end;
    return input_merge_result::ok;
}

// The source for a regular input file, open as `file`: its whole size.
input_merge_result take_regular(input_merge& merge, platform::file file, std::size_t input, merge_source* source) {
    std::uint64_t size = 0;
    if (!platform::query_size(file, &size)) return fail_with(merge, input_merge_result::read_failed, input, platform::last_error_number());
    source->file = file;
    source->input = input;
    source->begin = 0;
    source->end = size;
    source->ends_unfinished = false;
    if (size > 0) {
        char last = 0;
        std::uint64_t got = 0;
        if (!platform::read_at(file, &last, 1, size - 1, &got)) {
            return fail_with(merge, input_merge_result::read_failed, input, platform::last_error_number());
        }
        source->ends_unfinished = got == 1 && last != merge.format.end;
    }
    return input_merge_result::ok;
}

input_merge_result open_sources(input_merge& merge) {
    // Only as many inputs as the fan-in stay open; the others are opened again by name with their group.
    const bool keep_open = merge.input_count <= merge.fan_in;
    for (std::size_t i = 0; i < merge.input_count; ++i) {
        merge_source& source = merge.sources[merge.count];
        const char* name = merge.names[i];
        if (std::strcmp(name, "-") == 0) {
            const input_merge_result result = copy_into_storage(merge, platform::file{0}, true, i, &source);
            if (result != input_merge_result::ok) return result;
            ++merge.count;
            continue;
        }
        platform::file file;
        platform::input_kind kind{};
        int error = 0;
        if (!platform::open_input_reporting(name, &file, &kind, &error)) {
            return fail_with(merge, input_merge_result::open_failed, i, error);
        }
        platform::inode_place place;
        const bool is_output = kind == platform::input_kind::regular && platform::find_inode_place(file, &place) &&
                               platform::same_inode_place(place, merge.output_place);
        input_merge_result result = input_merge_result::ok;
        if (kind == platform::input_kind::stream || is_output) {
            // The output may replace this file before the merge reads it: the merge reads a copy.
            result = copy_into_storage(merge, file, kind == platform::input_kind::stream, i, &source);
            platform::close_file(file);
        } else {
            result = take_regular(merge, file, i, &source);
            if (result != input_merge_result::ok || !keep_open) {
                platform::close_file(file);
                source.file = platform::file{};
            }
        }
        if (result != input_merge_result::ok) return result;
        ++merge.count;
    }
    return input_merge_result::ok;
}

input_merge_result open_source(input_merge& merge, merge_source& source) {
    if (source.file.descriptor >= 0) return input_merge_result::ok;
    platform::input_kind kind{};
    int error = 0;
    if (!platform::open_input_reporting(merge.names[source.input], &source.file, &kind, &error)) {
        source.file = platform::file{};
        return fail_with(merge, input_merge_result::open_failed, source.input, error);
    }
    return input_merge_result::ok;
}

void close_source(merge_source& source) {
    if (source.own_storage || source.file.descriptor < 0) return;
    platform::close_file(source.file);
    source.file = platform::file{};
}

// Merges sources [first, first + count) on one thread into a new region of the merge's own file,
// which then stands for them at `first`.
input_merge_result merge_group(input_merge& merge, std::size_t first, std::size_t count, merge_source* merged) {
    input_merge_result result = have_storage(merge);
    merge_source* group = merge.sources + first;
    for (std::size_t r = 0; result == input_merge_result::ok && r < count; ++r) result = open_source(merge, group[r]);
    std::uint64_t* bounds = static_cast<std::uint64_t*>(std::calloc(2 * count, sizeof(std::uint64_t)));
    if (result == input_merge_result::ok && bounds == nullptr) result = input_merge_result::memory_failed;
    if (result == input_merge_result::ok) {
        for (std::size_t r = 0; r < count; ++r) {
            bounds[r] = group[r].begin;
            bounds[count + r] = group[r].end;
        }
        const pass_outcome outcome =
            run_pass(merge, group, count, 1, bounds, 1, false, &merge.storage, true, merge.storage_end);
        result = outcome.result == slice_result::write_failed
                     ? fail_with(merge, input_merge_result::storage_failed, 0, platform::last_error_number())
                     : as_merge_result(merge, outcome, group);
        if (result == input_merge_result::ok) {
            merged->file = merge.storage;
            merged->own_storage = true;
            merged->input = group[0].input;
            merged->begin = merge.storage_end;
            merged->end = merge.storage_end + outcome.bytes;
            merged->ends_unfinished = false;
            merge.storage_end += outcome.bytes;
        }
    }
    std::free(bounds);
    for (std::size_t r = 0; r < count; ++r) {
        // The group's copies in the merge's own file are read for the last time.
        if (result == input_merge_result::ok && group[r].own_storage && group[r].end > group[r].begin) {
            (void)platform::release_range(merge.storage, group[r].begin, group[r].end - group[r].begin);
        }
        close_source(group[r]);
    }
    return result;
}

// Passes of merged groups until the fan-in takes every source: whole groups from the front, then,
// where the sources left would not fit in the fan-in's room beside the merged ones, one group of
// just enough of them to fit.
input_merge_result reduce_sources(input_merge& merge) {
    const std::size_t fan_in = std::max<std::size_t>(merge.fan_in, 2);
    while (merge.count > fan_in) {
        std::size_t in = 0;
        std::size_t out = 0;
        while (fan_in <= merge.count - in) {
            merge_source merged;
            const input_merge_result result = merge_group(merge, in, fan_in, &merged);
            if (result != input_merge_result::ok) return result;
            merge.sources[out++] = merged;
            in += fan_in;
        }
        const std::size_t remainder = merge.count - in;
        const std::size_t room = fan_in - out % fan_in;
        if (room < remainder) {
            const std::size_t short_group = remainder - room + 1;
            merge_source merged;
            const input_merge_result result = merge_group(merge, in, short_group, &merged);
            if (result != input_merge_result::ok) return result;
            merge.sources[out++] = merged;
            in += short_group;
        }
        std::copy(merge.sources + in, merge.sources + merge.count, merge.sources + out);
        merge.count -= in - out;
    }
    for (std::size_t r = 0; r < merge.count; ++r) {
        const input_merge_result result = open_source(merge, merge.sources[r]);
        if (result != input_merge_result::ok) return result;
    }
    return input_merge_result::ok;
}

}  // namespace

input_merge_result prepare_merge(input_merge& merge) {
    merge.sources = new (std::nothrow) merge_source[std::max<std::size_t>(merge.input_count, 1)];
    if (merge.sources == nullptr) return input_merge_result::memory_failed;
    merge.count = 0;
    input_merge_result result = open_sources(merge);
    if (result == input_merge_result::ok) result = reduce_sources(merge);
    // What -u keeps is counted on slices the -u merge then writes.
    if (result == input_merge_result::ok && merge.drop_equal_lines) result = cut_into_slices(merge, true);
    if (result != input_merge_result::ok) return result;
    if (!merge.drop_equal_lines) {
        merge.output_size = 0;
        for (std::size_t r = 0; r < merge.count; ++r) {
            const merge_source& s = merge.sources[r];
            merge.output_size += s.end - s.begin + (s.ends_unfinished ? 1 : 0);
        }
        return input_merge_result::ok;
    }
    // What -u keeps is only known from a merge: one that only counts, on every worker when the
    // inputs are found sorted.
    pass_outcome outcome;
    if (merge.slices > 1) {
        outcome = run_pass(merge, merge.sources, merge.count, merge.slices, merge.bounds, merge.threads, true, nullptr,
                           false, 0);
        merge.found_disorder = outcome.result == slice_result::disorder;
        merge.checked_sorted = outcome.result == slice_result::ok;
    }
    if (!merge.checked_sorted) {
        std::uint64_t* bounds = static_cast<std::uint64_t*>(std::calloc(2 * merge.count + 2, sizeof(std::uint64_t)));
        if (bounds == nullptr) return input_merge_result::memory_failed;
        for (std::size_t r = 0; r < merge.count; ++r) {
            bounds[r] = merge.sources[r].begin;
            bounds[merge.count + r] = merge.sources[r].end;
        }
        outcome = run_pass(merge, merge.sources, merge.count, 1, bounds, 1, false, nullptr, false, 0);
        std::free(bounds);
    }
    result = as_merge_result(merge, outcome, merge.sources);
    merge.output_size = outcome.bytes;
    return result;
}

namespace {

input_merge_result merge_into(input_merge& merge, platform::file into, bool at_offsets) {
    if (merge.count == 0) return input_merge_result::ok;
    const bool fine = !at_offsets || merge.drop_equal_lines;
    if (!merge.found_disorder && (merge.slices == 0 || merge.fine_slices != fine)) {
        const input_merge_result cut = cut_into_slices(merge, fine);
        if (cut != input_merge_result::ok) return cut;
    }
    if (merge.slices > 1 && !merge.found_disorder) {
        // A stream cannot be written again: its inputs are found sorted before a byte goes out.
        if (!merge.checked_sorted && !at_offsets) {
            const pass_outcome check = run_pass(merge, merge.sources, merge.count, merge.slices, merge.bounds,
                                                merge.threads, true, nullptr, false, 0);
            if (check.result != slice_result::ok && check.result != slice_result::disorder) {
                return as_merge_result(merge, check, merge.sources);
            }
            merge.found_disorder = check.result == slice_result::disorder;
            merge.checked_sorted = check.result == slice_result::ok;
        }
        if (!merge.found_disorder) {
            const pass_outcome outcome = run_pass(merge, merge.sources, merge.count, merge.slices, merge.bounds,
                                                  merge.threads, !merge.checked_sorted, &into, at_offsets, 0);
            if (outcome.result != slice_result::disorder) {
                if (outcome.result == slice_result::ok) merge.checked_sorted = true;
                return as_merge_result(merge, outcome, merge.sources);
            }
            // Bytes of the slices went in at their places: the one-thread merge writes over them.
            merge.found_disorder = true;
        }
    }
    std::uint64_t* bounds = static_cast<std::uint64_t*>(std::calloc(2 * merge.count, sizeof(std::uint64_t)));
    if (bounds == nullptr) return input_merge_result::memory_failed;
    for (std::size_t r = 0; r < merge.count; ++r) {
        bounds[r] = merge.sources[r].begin;
        bounds[merge.count + r] = merge.sources[r].end;
    }
    const pass_outcome outcome = run_pass(merge, merge.sources, merge.count, 1, bounds, 1, false, &into, at_offsets, 0);
    std::free(bounds);
    return as_merge_result(merge, outcome, merge.sources);
}

}  // namespace

input_merge_result write_merge(input_merge& merge, platform::file into, bool at_offsets) {
    merge.last_result = merge_into(merge, into, at_offsets);
    return merge.last_result;
}

void release_merge(input_merge& merge) {
    if (merge.sources != nullptr) {
        for (std::size_t r = 0; r < merge.count; ++r) close_source(merge.sources[r]);
    }
    delete[] merge.sources;
    merge.sources = nullptr;
    merge.count = 0;
    if (merge.storage.descriptor >= 0) platform::close_file(merge.storage);
    merge.storage = platform::file{};
    std::free(merge.bounds);
    merge.bounds = nullptr;
    merge.slices = 0;
}

}  // namespace external
