/*
 * Merges a group of sorted sources slice by slice on several workers, or only counts the bytes
 * such a merge would write. run_pass fills one shared pass record and prepares a state per worker,
 * then run_slice takes each slice through merge_slice, which starts a lane per source and lets the
 * loser tree pick lines until the lanes are done. Lanes move on through step, which also makes
 * keys and checks order. Workers share the pass, writing only their slice's entry in slice_bytes
 * and the atomics, which keep the first failure. States must be prepared before the job and
 * released after it.
 */
#include "external/input_merge_pass.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "external/input_cursor.h"
#include "external/merge_keys.h"
#include "lines/block_writer.h"
#include "order/multiway_merge.h"

namespace external {

namespace {

// Each worker's output block: large enough that a stream's handovers between workers are rare,
// small enough that all of them stay a small part of the memory.
constexpr std::uint64_t merge_output_bytes = std::uint64_t{1} << 20;

// One input's cursor in a worker's hands, with its current line's key and, while the merge checks
// the order, the line before it.
struct lane {
    input_cursor cursor;
    // Filled only under an order with a key maker; otherwise current_of takes the line itself as
    // the key and this buffer stays unused.
    byte_buffer key;
    std::size_t key_length = 0;
    byte_buffer previous_key;
    std::size_t previous_key_length = 0;
    // Kept only where the order has a tie rule, since otherwise keys alone decide a comparison.
    byte_buffer previous_line;
    std::uint64_t previous_line_length = 0;
    bool has_previous = false;
};

// Buffers one worker reuses from slice to slice, so that slices cost no new blocks. No other
// worker touches them, which is why nothing here is atomic or locked.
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

// One pass over the slices of a group of sources: into a block job, or only counting.
struct pass {
    const input_merge* merge = nullptr;
    const merge_source* sources = nullptr;
    std::size_t count = 0;
    std::size_t slices = 1;
    // Row by row, one row per slice edge: source r's part of slice s runs from bounds[s * count +
    // r] to bounds[(s + 1) * count + r]. With 3 sources, source 1 of slice 2 runs from entry 7 to
    // entry 10.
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

// Works on a state that prepare_state left half made: the lanes are only walked if they exist, and
// the rest may be null. The reset at the end leaves no pointer to a freed block.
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

// On false, what was already allocated stays in the state for release_state to free. A pass that
// only counts gets no output block, so a null output is a failure only when writes is set.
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

// The view borrows the lane's buffers and the cursor's line, so it must not be used once the lane
// has moved on.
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

// An empty line is copied without calling memcpy, whose pointers must be valid even for a length
// of zero.
bool copy_into(byte_buffer& into, const char* bytes, std::uint64_t length) {
    if (!make_room(into, length)) return false;
    if (length > 0) std::memcpy(into.bytes, bytes, static_cast<std::size_t>(length));
    return true;
}

// Damaged input is reported as a failed read, as slice_result has no value of its own for it.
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
        // Swapping saves copying the key. The lane's key buffer now holds the older key, which
        // make_line_key overwrites for the next line, so l.key must not be read in between.
        std::swap(l.key, l.previous_key);
        l.previous_key_length = l.key_length;
    } else {
        if (!copy_into(l.previous_key, l.cursor.line, l.cursor.length)) return false;
        l.previous_key_length = static_cast<std::size_t>(l.cursor.length);
    }
    // Without a tie rule the previous line's text is not kept and its length stays zero;
    // previous_of then gives a view that is good for comparing keys only.
    if (p.merge->by.ties != nullptr) {
        if (!copy_into(l.previous_line, l.cursor.line, l.cursor.length)) return false;
        l.previous_line_length = l.cursor.length;
    }
    l.has_previous = true;
    return true;
}

// False when the lane's current line goes before the one before it.
bool follows_previous(const pass& p, const lane& l) {
    // Equal neighbours pass, so duplicates within a source are no disorder. The first line of a
    // slice has nothing before it here; the slice before checks that edge in check_past_stop.
    return !l.has_previous || compare_views(p.merge->by, previous_of(l), current_of(l, p.keyed)) <= 0;
}

// Moves lane r to its next line and makes that line's key; a lone source put out as it stands
// needs none.
slice_result step(const pass& p, worker_state& state, std::size_t r) {
    lane& l = state.lanes[r];
    // The current line has to be saved before advance_input moves the cursor off it. This also
    // happens on the step that finds the slice's end, so that the slice's last line is still there
    // for check_past_stop.
    if (p.checks_order && l.cursor.line != nullptr && !l.cursor.done && !keep_as_previous(p, l)) {
        return slice_result::memory_failed;
    }
    read_status status = advance_input(l.cursor);
    if (status != read_status::ok) return as_slice_result(status);
    if (l.cursor.done) return slice_result::ok;
    // With one source nothing is compared in the tree, so unless the order is checked or equal
    // lines are dropped, making a key would be wasted work.
    if (p.count == 1 && !p.checks_order && !p.drop_equal_lines) return slice_result::ok;
    if (p.keyed) status = make_line_key(p.merge->by, l.cursor.line, l.cursor.length, l.key, &l.key_length);
    if (status != read_status::ok) return as_slice_result(status);
    // The check needs the new line's key, so it comes after make_line_key. Under an order without
    // keys, status is still ok from the advance.
    return !p.checks_order || follows_previous(p, l) ? slice_result::ok : slice_result::disorder;
}

// The check across the slice's end: the last line of each source against the next slice's first.
slice_result check_past_stop(const pass& p, worker_state& state, std::size_t r) {
    lane& l = state.lanes[r];
    bool found = false;
    read_status status = peek_past_stop(l.cursor, &found);
    if (status != read_status::ok) return as_slice_result(status);
    // Nothing is compared if no line follows or if this source had no line in the slice. In the
    // second case an earlier slice that did have one ends at the same offset and makes the
    // comparison.
    if (!found || !l.has_previous) return slice_result::ok;
    if (p.keyed) status = make_line_key(p.merge->by, l.cursor.line, l.cursor.length, l.key, &l.key_length);
    if (status != read_status::ok) return as_slice_result(status);
    return follows_previous(p, l) ? slice_result::ok : slice_result::disorder;
}

bool same_as_last(const pass& p, const worker_state& state, const lane& l) {
    const line_view last{state.last_key.bytes, state.last_key_length, state.last_line.bytes, state.last_line_length};
    // wrote_any guards the first line of a slice, when last_key still holds nothing or a line from
    // the worker's earlier slice.
    return state.wrote_any && compare_views(p.merge->by, last, current_of(l, p.keyed)) == 0;
}

// Copies the line just put out, because the next step may replace the cursor's line and the lane's
// key. Dropped lines are not remembered: they equal the one already held.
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
    // Forgetting the last line at a slice's start loses no duplicates, as under -u the cut puts
    // all equal lines in one slice. It also keeps the result independent of which worker takes
    // which slices.
    state.wrote_any = false;
    for (std::size_t r = 0; r < p.count; ++r) {
        lane& l = state.lanes[r];
        start_input_cursor(l.cursor, p.sources[r].file, p.sources[r].end, p.bounds[slice * p.count + r],
                           p.bounds[(slice + 1) * p.count + r], end_byte, p.sources[r].stream);
        l.has_previous = false;
        // Every lane needs a current line with its key, or be done, before the tree makes its
        // first comparison.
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
            // With no output the merge runs just the same, only without put_line, so that the
            // bytes counted are those a writing pass would put out.
            if (out != nullptr && !lines::put_line(*out, l.cursor.line, l.cursor.length)) {
                result = slice_result::write_failed;
                return false;
            }
            // The extra one is the line's end byte, counted also for a source's last line that
            // lacks it in the input: a line of 9 bytes adds 10.
            put += l.cursor.length + 1;
            if (p.drop_equal_lines && !remember_line(p, state, l)) {
                result = slice_result::memory_failed;
                return false;
            }
        }
        // Lane r moves on only after its line was written and remembered. Returning false here
        // stops the merge, with the reason left in result.
        result = step(p, state, r);
        if (result != slice_result::ok) *failed_source = r;
        return result == slice_result::ok;
    });
    // By now each lane has run to its stop, so its previous line is its last in the slice. The
    // loop ends at the first failure, leaving the lowest such source in failed_source.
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
        // The unit begins before the failure is looked at, so that the end_unit below has a unit
        // to end even when the merging is skipped.
        out = lines::begin_unit(*p.writer, slice, state.output, merge_output_bytes, place);
    }
    // A relaxed load is enough: a worker that sees the failure late merges one slice in vain, and
    // nothing else is read on the strength of this value.
    if (p.failure.load(std::memory_order_relaxed) == 0) {
        std::uint64_t bytes = 0;
        std::size_t failed_source = 0;
        const slice_result result = merge_slice(p, state, p.writer != nullptr ? &out : nullptr, slice, &bytes, &failed_source);
        p.slice_bytes[slice] = bytes;
        if (result != slice_result::ok) {
            int none = 0;
            // Only the first failure gets through the exchange, so source and error number come
            // from the same slice as the result. run_pass reads them after the job.
            if (p.failure.compare_exchange_strong(none, static_cast<int>(result))) {
                p.failed_source.store(failed_source);
                p.failed_error.store(state.lanes != nullptr ? state.lanes[failed_source].cursor.error : 0);
            }
        }
    }
    // Every slice ends, even after a failure, so that no later one waits for its turn forever.
    if (p.writer != nullptr) lines::end_unit(out);
}

}  // namespace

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
    // At least one worker, and no more than there are slices: 16 threads for 5 slices become 5, so
    // that no state is prepared that could get no work.
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(slices)));
    p.slice_bytes = static_cast<std::uint64_t*>(std::calloc(slices, sizeof(std::uint64_t)));
    p.states = new (std::nothrow) worker_state[threads];
    // Places can be worked out ahead only when each slice's output size follows from its bounds.
    // Dropping equal lines makes that size depend on the data, and a target written in sequence
    // needs no places.
    const bool known_places = target != nullptr && at_offsets && !merge.drop_equal_lines;
    std::uint64_t* places = known_places ? static_cast<std::uint64_t*>(std::calloc(slices, sizeof(std::uint64_t))) : nullptr;
    lines::block_job writer;
    // Stands until the job has run, so that each way of not getting ready is reported as a want of
    // memory.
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
                // An unfinished last line gains an end byte in the output. Only the slice that
                // holds the source's last bytes counts it, hence end > begin. From offset 100, a
                // slice with parts of 40 and 60 bytes puts the next at 200, or at 201 if one
                // source ends there unfinished.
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
        // The block job is ended even when no worker could be prepared, since it was begun. A
        // write failure found only here counts if no slice failed before it.
        const bool written = p.writer == nullptr || lines::end_block_job(writer);
        outcome.result = static_cast<slice_result>(p.failure.load());
        outcome.failed_source = p.failed_source.load();
        outcome.error = p.failed_error.load();
        if (outcome.result == slice_result::ok && !written) outcome.result = slice_result::write_failed;
        for (std::size_t s = 0; s < slices; ++s) outcome.bytes += p.slice_bytes[s];
    }
    if (p.states != nullptr) {
        // Goes over all the states, not just the prepared ones, because the one whose preparation
        // failed may hold blocks too.
        for (unsigned w = 0; w < threads; ++w) release_state(p.states[w], count);
    }
    delete[] p.states;
    std::free(p.slice_bytes);
    std::free(places);
    return outcome;
}

}  // namespace external
