#include "external/merge.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "external/held_lines.h"
#include "external/merge_groups.h"
#include "external/merge_split.h"
#include "external/run_reading.h"
#include "lines/block_writer.h"
#include "order/key_prefix.h"
#include "order/multiway_merge.h"
#include "order/rules.h"
#include "platform/temporary_files.h"

namespace external {

namespace {

// A slice this small costs more to find and set up than a thread saves by taking it.
constexpr std::uint64_t least_slice_bytes = std::uint64_t{64} << 10;

// A -u merge's slices at most, per thread: each costs a search of every run for its bound, and
// past this a slice larger than the output block waits for the turn for its last part only.
constexpr std::uint64_t most_dropping_slices_per_thread = 16;

// A merge that reads the runs for the last time gives their stored bytes back in pieces of at
// least this many as its cursors read past them, not only once a slice is done: the runs' pages
// then leave as fast as the output's come in, so that the two together stay near the input's size
// instead of growing by every slice in hand, which was enough to start the kernel writing the
// runs out (and the merge then waiting on it) before their space was given back.
constexpr std::uint64_t give_back_bytes = std::uint64_t{4} << 20;

// Of one cursor in a slice that gives its run back: the blocks wholly within the slice not given
// back yet, [next, end) (a block across the slice's bounds is read by both slices, and never
// given back by either), and the block whose reading brings them to give_back_bytes.
struct give_back {
    const block_entry* next = nullptr;
    const block_entry* end = nullptr;
    const block_entry* due = nullptr;
};

// What one worker keeps from slice to slice.
struct worker_state {
    cursor* cursors = nullptr;
    give_back* returns = nullptr;       // consume_runs: each cursor's
    order::key_prefix* keys = nullptr;  // each cursor's current line's
    std::size_t* losers = nullptr;      // the loser tree's inner nodes 1 .. runs - 1
    char* output = nullptr;
    byte_buffer* line_keys = nullptr;       // keyed: each cursor's line's key
    std::size_t* line_key_lengths = nullptr;
    byte_buffer last_key;                   // drop_equal_keys: the key of the last line written
    std::size_t last_key_length = 0;
    byte_buffer last_line;                  // and, where a tie rule compares equal keys, its line
    std::uint64_t last_line_length = 0;
    bool wrote_any = false;
    std::uint64_t shared = 0;  // the bytes every line of the slice begins with: prefixes are taken after them
};

struct merge_job {
    platform::file storage;
    const run_set* set = nullptr;
    std::size_t first = 0;  // of the runs merged, in the set
    bool packed = false;
    std::size_t runs = 0;
    const order::line_order* by = nullptr;
    bool keyed = false;
    unsigned sort_flags = 0;
    order::comparison_rule rule = nullptr;
    std::uint64_t block_bytes = 0;
    std::uint64_t output_bytes = 0;
    const slice_bounds* bounds = nullptr;
    bool drop_equal_keys = false;
    bool consume_runs = false;
    const std::uint64_t* slice_offsets = nullptr;  // of each slice in the merged bytes
    std::uint64_t offset = 0;                      // of the merged bytes in the target
    worker_state* states = nullptr;
    lines::block_job* writer = nullptr;
    std::atomic<int> failure{0};  // a merge_result other than ok, once one occurred
};

void keep_first_failure(std::atomic<int>& failure, merge_result result) {
    int none = 0;
    failure.compare_exchange_strong(none, static_cast<int>(result));
}

merge_result as_merge_result(read_status status) {
    switch (status) {
        case read_status::ok: return merge_result::ok;
        case read_status::read_failed: return merge_result::read_failed;
        case read_status::damaged: return merge_result::damaged;
        case read_status::memory_failed: return merge_result::memory_failed;
    }
    return merge_result::read_failed;
}

bool prepare(const merge_job& job, worker_state& state) {
    state.cursors = static_cast<cursor*>(std::calloc(job.runs, sizeof(cursor)));
    state.keys = static_cast<order::key_prefix*>(std::calloc(job.runs, sizeof(order::key_prefix)));
    state.losers = static_cast<std::size_t*>(std::calloc(job.runs, sizeof(std::size_t)));
    state.output = static_cast<char*>(std::malloc(static_cast<std::size_t>(job.output_bytes)));
    if (state.cursors == nullptr || state.keys == nullptr || state.losers == nullptr || state.output == nullptr) {
        return false;
    }
    if (job.consume_runs) {
        state.returns = static_cast<give_back*>(std::calloc(job.runs, sizeof(give_back)));
        if (state.returns == nullptr) return false;
    }
    if (job.keyed) {
        state.line_keys = static_cast<byte_buffer*>(std::calloc(job.runs, sizeof(byte_buffer)));
        state.line_key_lengths = static_cast<std::size_t*>(std::calloc(job.runs, sizeof(std::size_t)));
        if (state.line_keys == nullptr || state.line_key_lengths == nullptr) return false;
    }
    for (std::size_t r = 0; r < job.runs; ++r) {
        if (!ready_cursor(state.cursors[r], job.block_bytes, job.packed, job.set->format)) return false;
        state.cursors[r].input = &job.set->held;
    }
    return true;
}

void release(worker_state& state, std::size_t runs) {
    if (state.line_keys != nullptr) {
        for (std::size_t r = 0; r < runs; ++r) free_buffer(state.line_keys[r]);
    }
    std::free(state.line_keys);
    std::free(state.line_key_lengths);
    free_buffer(state.last_key);
    free_buffer(state.last_line);
    if (state.cursors != nullptr) {
        for (std::size_t r = 0; r < runs; ++r) free_cursor(state.cursors[r]);
    }
    std::free(state.cursors);
    std::free(state.returns);
    std::free(state.keys);
    std::free(state.losers);
    std::free(state.output);
    state = worker_state{};
}

// A worker's cursors as the merge's sequences, compared by key (and the tie rule); the merge puts
// equal lines in run order.
struct run_sequences {
    const cursor* cursors;
    const order::key_prefix* keys;
    const byte_buffer* line_keys;
    const std::size_t* line_key_lengths;
    const order::line_order* by;
    order::comparison_rule rule;
    bool keyed;
    bool done(std::size_t r) const { return cursors[r].done; }
    int compare(std::size_t a, std::size_t b) const {
        if (keyed) {
            return order::compare_keyed_lines(*by, line_keys[a].bytes, line_key_lengths[a], cursors[a].line,
                                       static_cast<std::size_t>(cursors[a].length), line_keys[b].bytes,
                                       line_key_lengths[b], cursors[b].line, static_cast<std::size_t>(cursors[b].length));
        }
        const int verdict = order::compare_by_prefix(keys[a], cursors[a].line, keys[b], cursors[b].line, rule);
        // Two held lines' heads that do not hold their keys only tie: the wholes decide.
        if (verdict == 0 && !cursors[a].head_decides && !cursors[b].head_decides) {
            return compare_held_lines(cursors[a], cursors[b]);
        }
        return verdict;
    }
};

// The first of [from, g.end) whose end lies give_back_bytes past from's start (g.end if none).
const block_entry* due_block(const give_back& g, const block_entry* from) {
    if (from == g.end) return g.end;
    const std::uint64_t start = from->offset;
    return std::partition_point(from, g.end,
                                [start](const block_entry& e) { return e.offset + e.size - start < give_back_bytes; });
}

// Readies the giving back of run r's blocks wholly within [begin, end).
void begin_give_back(const merge_job& job, give_back& g, std::size_t r, std::uint64_t begin, std::uint64_t end) {
    const run& in = job.set->list[job.first + r];
    const block_entry* blocks = job.set->blocks.at + in.first_block;
    const block_entry* last = blocks + in.block_count;
    g.next = std::partition_point(blocks, last, [begin](const block_entry& e) { return e.offset < begin; });
    g.end = std::partition_point(g.next, last, [end](const block_entry& e) { return e.offset + e.size <= end; });
    g.due = due_block(g, g.next);
}

// Gives back the stored bytes of g's blocks before `upto`.
void give_back_before(const merge_job& job, give_back& g, const block_entry* upto) {
    if (upto <= g.next) return;
    release_stored(job.storage, job.set->blocks, static_cast<std::size_t>(g.next - job.set->blocks.at),
                   static_cast<std::size_t>(upto - g.next));
    g.next = upto;
    g.due = due_block(g, g.next);
}

read_status next_line(const merge_job& job, worker_state& state, std::size_t r) {
    const read_status status = advance(state.cursors[r], job.storage);
    // The cursor's blocks before the one it reads next are in memory: their stored bytes are done with.
    if (job.consume_runs && state.cursors[r].blocks > state.returns[r].due) {
        give_back& g = state.returns[r];
        give_back_before(job, g, std::min(state.cursors[r].blocks, g.end));
    }
    if (status != read_status::ok || state.cursors[r].done) return status;
    if (!job.keyed) {
        state.keys[r] = order::prefix_of(state.cursors[r].line + state.shared, job.sort_flags);
        return status;
    }
    // A single run's lines are copied as they stand: no key is compared, unless each is compared
    // with the last one kept.
    if (job.runs == 1 && !job.drop_equal_keys) return status;
    const cursor& c = state.cursors[r];
    return make_line_key(*job.by, c.line, c.length, state.line_keys[r], &state.line_key_lengths[r]);
}

// True when cursor r's line equals the last one kept under the order: -u drops it.
bool same_as_last(const merge_job& job, const worker_state& state, std::size_t r) {
    if (!state.wrote_any) return false;
    const cursor& c = state.cursors[r];
    return order::compare_keyed_lines(*job.by, state.last_key.bytes, state.last_key_length, state.last_line.bytes,
                               static_cast<std::size_t>(state.last_line_length), state.line_keys[r].bytes,
                               state.line_key_lengths[r], c.line, static_cast<std::size_t>(c.length)) == 0;
}

bool remember_line(const merge_job& job, worker_state& state, std::size_t r) {
    const std::size_t length = state.line_key_lengths[r];
    if (!make_room(state.last_key, length)) return false;
    if (length > 0) std::memcpy(state.last_key.bytes, state.line_keys[r].bytes, length);
    state.last_key_length = length;
    if (job.by->ties != nullptr) {
        const cursor& c = state.cursors[r];
        if (!make_room(state.last_line, c.length)) return false;
        if (c.length > 0) std::memcpy(state.last_line.bytes, c.line, static_cast<std::size_t>(c.length));
        state.last_line_length = c.length;
    }
    state.wrote_any = true;
    return true;
}

merge_result merge_slice(merge_job& job, worker_state& state, lines::unit_output& out, std::size_t slice) {
    const std::uint64_t* bound = job.bounds->at;
    // Lines that begin alike compare by the bytes after what they share, so that the prefixes
    // mostly tell them apart (log lines share their dates, say).
    state.shared = job.bounds->shared != nullptr ? job.bounds->shared[slice] : 0;
    for (std::size_t r = 0; r < job.runs; ++r) {
        const std::uint64_t begin = bound[slice * job.runs + r];
        const std::uint64_t end = bound[(slice + 1) * job.runs + r];
        const run& in = job.set->list[job.first + r];
        start_cursor(state.cursors[r], begin, end, job.set->blocks.at + in.first_block, in.block_count);
        if (job.consume_runs) begin_give_back(job, state.returns[r], r, begin, end);
        const read_status status = next_line(job, state, r);
        if (status != read_status::ok) return as_merge_result(status);
    }
    const run_sequences sequences{state.cursors, state.keys,  state.line_keys, state.line_key_lengths,
                                  job.by,        job.rule,     job.keyed};
    merge_result result = merge_result::ok;
    (void)order::merge_sequences(sequences, job.runs, state.losers, [&](std::size_t r) {
        const cursor& c = state.cursors[r];
        if (c.held != nullptr) {
            read_status status = read_status::ok;
            if (!put_held_line(out, c, &status)) {
                result = status == read_status::ok ? merge_result::write_failed : as_merge_result(status);
                return false;
            }
        } else if (!job.drop_equal_keys || !same_as_last(job, state, r)) {
            if (!lines::put_line(out, c.line, c.length)) {
                result = merge_result::write_failed;
                return false;
            }
            if (job.drop_equal_keys && !remember_line(job, state, r)) {
                result = merge_result::memory_failed;
                return false;
            }
        }
        const read_status status = next_line(job, state, r);
        result = as_merge_result(status);
        return status == read_status::ok;
    });
    return result;
}

// Gives back what the slice's cursors have not given back yet: the slice alone read it.
void give_back_slice(const merge_job& job, worker_state& state) {
    for (std::size_t r = 0; r < job.runs; ++r) give_back_before(job, state.returns[r], state.returns[r].end);
}

void merge_unit(merge_job& job, std::size_t slice, unsigned worker) {
    worker_state& state = job.states[worker];
    lines::unit_output out =
        lines::begin_unit(*job.writer, slice, state.output, job.output_bytes, job.offset + job.slice_offsets[slice]);
    if (job.failure.load(std::memory_order_relaxed) == 0) {
        const merge_result result = merge_slice(job, state, out, slice);
        if (result != merge_result::ok) keep_first_failure(job.failure, result);
        if (result == merge_result::ok && job.consume_runs) give_back_slice(job, state);
    }
    // Every slice ends, even after a failure, so that no later one waits for its turn forever.
    lines::end_unit(out);
}

// Puts held run `r` of `from` as it is at the end of `into`. Fails only for lack of memory.
bool carry_held_run(const run_set& from, std::size_t r, run_set& into) {
    const run& held = from.list[r];
    const block_entry& line = from.blocks.at[held.first_block];
    return add_held_run(into, line.place, held.size - from.format.written_end_bytes, line.check, line.head, line.head_length);
}

}  // namespace

merge_result merge_runs(const run_set& runs, std::size_t first, std::size_t count, const merge_target& into,
                        const order::line_order& by, const merge_plan& plan, platform::worker_pool& workers,
                        platform::step_progress* meter) {
    const std::uint64_t total = bytes_of_runs(runs, first, count);
    if (total == 0 || count == 0) return merge_result::ok;
    const unsigned threads = std::min(plan.threads, platform::worker_count(workers));
    // Lines dropped leave a slice shorter than its share of the runs: its place in the target is
    // only known once the slices before it are merged, and it waits for them once its output
    // fills the worker's block. Slices of half a block's input mostly never fill it.
    const bool drop_equal_keys = into.drop_equal_keys && order::keyed(by);
    std::uint64_t slices = std::uint64_t{threads} * platform::units_per_thread;
    if (drop_equal_keys && plan.output_bytes > 0) {
        const std::uint64_t fitting = 2 * (total / plan.output_bytes) + 1;
        slices = std::max(slices, std::min(fitting, std::uint64_t{threads} * most_dropping_slices_per_thread));
    }
    if (slices > total / least_slice_bytes) slices = total / least_slice_bytes;
    if (slices == 0) slices = 1;

    slice_bounds bounds;
    merge_result result =
        as_merge_result(split_runs(runs, first, count, by, static_cast<std::size_t>(slices), workers, threads, &bounds));
    if (result != merge_result::ok) return result;
    auto* slice_offsets = static_cast<std::uint64_t*>(std::calloc(bounds.slices + 1, sizeof(std::uint64_t)));
    auto* states = static_cast<worker_state*>(std::calloc(threads, sizeof(worker_state)));
    result = merge_result::memory_failed;
    lines::block_job writer;
    writer.file = into.file;
    writer.at_offsets = into.at_offsets;
    writer.offset = into.offset;
    writer.known_places = into.at_offsets && !drop_equal_keys;
    writer.meter = meter;
    writer.log = into.log;
    writer.sink = into.sink;
    writer.format = runs.format;
    if (slice_offsets != nullptr && states != nullptr && lines::begin_block_job(writer, bounds.slices)) {
        const run* group = runs.list + first;
        for (std::size_t s = 0; s <= bounds.slices; ++s) {
            std::uint64_t offset = 0;
            for (std::size_t r = 0; r < count; ++r) offset += bounds.at[s * count + r] - group[r].offset;
            slice_offsets[s] = offset;
        }
        merge_job job;
        job.storage = runs.storage;
        job.set = &runs;
        job.first = first;
        job.packed = runs.packed;
        job.runs = count;
        job.by = &by;
        job.keyed = order::keyed(by);
        job.sort_flags = by.sort_flags & 7;
        job.rule = order::comparison_rules[job.sort_flags];
        job.block_bytes = plan.block_bytes;
        job.output_bytes = plan.output_bytes;
        job.bounds = &bounds;
        job.drop_equal_keys = drop_equal_keys;
        job.consume_runs = into.consume_runs;
        job.slice_offsets = slice_offsets;
        job.offset = into.offset;
        job.states = states;
        job.writer = &writer;
        // Every worker's blocks before the first byte is written, so that a want of memory leaves
        // the target as it was; a worker without them sits the merge out.
        unsigned ready = 0;
        while (ready < threads && prepare(job, states[ready])) ++ready;
        if (ready == 0) {
            job.failure.store(static_cast<int>(merge_result::memory_failed));
        } else {
            platform::run_job(
                workers, bounds.slices, [&job](std::size_t slice, unsigned worker) { merge_unit(job, slice, worker); },
                ready);
        }
        const bool written = lines::end_block_job(writer);
        result = static_cast<merge_result>(job.failure.load());
        if (result == merge_result::ok && !written) result = merge_result::write_failed;
        for (unsigned w = 0; w < threads; ++w) release(states[w], count);
    }
    std::free(states);
    std::free(slice_offsets);
    release_bounds(bounds);
    return result;
}

merge_result reduce_runs(run_set& runs, temporary_folder& folder, const order::line_order& by, const merge_plan& plan,
                         platform::worker_pool& workers, platform::step_progress* meter) {
    const std::size_t fan_in = plan.fan_in < 2 ? 2 : static_cast<std::size_t>(plan.fan_in);
    while (runs.count > fan_in) {
        run_set merged;
        merged.packed = runs.packed;
        merged.format = runs.format;
        merged.head_bytes = runs.head_bytes;
        auto* ends = static_cast<std::size_t*>(std::malloc(runs.count * sizeof(std::size_t)));
        if (ends == nullptr) return merge_result::memory_failed;
        const std::size_t groups = plan_groups(runs, fan_in, ends);
        if (!create_storage(folder, &merged.storage)) {
            std::free(ends);
            return merge_result::write_failed;
        }
        merged.held = runs.held;
        for (std::size_t group = 0, first = 0; group < groups; first = ends[group++]) {
            const std::size_t count = ends[group] - first;
            if (count == 1 && runs.list[first].held) {
                if (!carry_held_run(runs, first, merged)) {
                    release_runs(merged);
                    std::free(ends);
                    return merge_result::memory_failed;
                }
                continue;
            }
            const std::uint64_t size = bytes_of_runs(runs, first, count);
            // Unreserved, as the runs are written in the first place.
            merge_target into{merged.storage, merged.end, true, &merged.starts};
            block_storer storer;
            begin_storing(storer, merged.storage, merged.stored, &merged.blocks, merged.head_bytes, merged.packed,
                          merged.format);
            into.sink = &storer.sink;
            merge_result result = merge_runs(runs, first, count, into, by, plan, workers, meter);
            // A block with no memory for its entry fails the job as a write would.
            if (!end_storing(storer)) result = merge_result::memory_failed;
            merged.stored = storer.stored_end.load();
            if (result == merge_result::ok && (merged.starts.short_of_room || !add_run(merged, merged.end, size))) {
                result = merge_result::memory_failed;
            }
            if (result != merge_result::ok) {
                runs.write_error = platform::first_write_error(merged.storage);
                release_runs(merged);
                std::free(ends);
                return result;
            }
            merged.end += size;
            // The group is in the new file now; its old space serves the next group.
            const run& last = runs.list[first + count - 1];
            const std::size_t first_block = runs.list[first].first_block;
            release_stored(runs.storage, runs.blocks, first_block, last.first_block + last.block_count - first_block);
        }
        std::free(ends);
        release_runs(runs);
        runs = merged;
    }
    return merge_result::ok;
}

merge_result merge_dropping_equal_keys(run_set& runs, temporary_folder& folder, const order::line_order& by,
                                       const merge_plan& plan, platform::worker_pool& workers) {
    run_set kept;
    kept.packed = runs.packed;
    kept.format = runs.format;
    kept.head_bytes = runs.head_bytes;
    if (!create_storage(folder, &kept.storage)) return merge_result::write_failed;
    // Unreserved: the kept run's size is what its blocks hold.
    merge_target into{kept.storage, 0, true, &kept.starts, true};
    // The runs are read this once: the kept lines replace them, a failure ends the sort.
    into.consume_runs = true;
    block_storer storer;
    begin_storing(storer, kept.storage, 0, &kept.blocks, kept.head_bytes, kept.packed, kept.format);
    into.sink = &storer.sink;
    merge_result result = merge_runs(runs, 0, runs.count, into, by, plan, workers, nullptr);
    if (!end_storing(storer)) result = merge_result::memory_failed;
    kept.stored = storer.stored_end.load();
    std::uint64_t size = 0;
    for (std::size_t b = 0; b < kept.blocks.count; ++b) size += kept.blocks.at[b].size;
    if (result == merge_result::ok && (kept.starts.short_of_room || !add_run(kept, 0, size))) {
        result = merge_result::memory_failed;
    }
    if (result != merge_result::ok) {
        runs.write_error = platform::first_write_error(kept.storage);
        release_runs(kept);
        return result;
    }
    kept.end = size;
    release_runs(runs);
    runs = kept;
    return merge_result::ok;
}

}  // namespace external
