#include "external/merge.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "order/rules.h"
#include "platform/progress.h"
#include "platform/temporary_files.h"

namespace external {

namespace {

// Sampled lines per slice: enough that slices come out within a few percent of each other.
constexpr std::size_t samples_per_slice = 16;
// A slice this small costs more to find and set up than a thread saves by taking it.
constexpr std::uint64_t least_slice_bytes = std::uint64_t{64} << 10;
// The first read of a probe into a run: most lines fit, and it costs no more than a smaller one.
constexpr std::uint64_t probe_read_bytes = 4096;
constexpr std::uint64_t most_probe_read_bytes = std::uint64_t{1} << 20;

// --- Lines read back from a run ------------------------------------------------------------------

// A buffer that grows to hold the longest line met.
struct byte_buffer {
    char* bytes = nullptr;
    std::uint64_t capacity = 0;
};

bool make_room(byte_buffer& buffer, std::uint64_t size) {
    if (size <= buffer.capacity) return true;
    std::uint64_t capacity = buffer.capacity == 0 ? probe_read_bytes : buffer.capacity;
    while (capacity < size) capacity *= 2;
    void* grown = std::realloc(buffer.bytes, static_cast<std::size_t>(capacity));
    if (grown == nullptr) return false;
    buffer.bytes = static_cast<char*>(grown);
    buffer.capacity = capacity;
    return true;
}

void free_buffer(byte_buffer& buffer) {
    std::free(buffer.bytes);
    buffer = byte_buffer{};
}

enum class read_status { ok, read_failed, memory_failed };

// The line that starts at `start` (a line start before `limit`), into `buffer` as its content and
// a NUL; `*next` is where the following line starts. A run holds only whole lines ending in CR LF:
// anything else read back is a failed read.
read_status read_line(platform::file from, std::uint64_t start, std::uint64_t limit, byte_buffer& buffer,
                      std::uint64_t* next) {
    std::uint64_t held = 0;
    for (;;) {
        std::uint64_t want = held < probe_read_bytes ? probe_read_bytes : held;
        if (want > limit - start - held) want = limit - start - held;
        if (want == 0) return read_status::read_failed;
        if (!make_room(buffer, held + want)) return read_status::memory_failed;
        std::uint64_t got = 0;
        if (!platform::read_at_here(from, buffer.bytes + held, want, start + held, &got) || got != want) {
            return read_status::read_failed;
        }
        const void* lf = std::memchr(buffer.bytes + held, '\n', static_cast<std::size_t>(got));
        held += got;
        if (lf == nullptr) continue;
        const auto end = static_cast<std::uint64_t>(static_cast<const char*>(lf) - buffer.bytes);
        if (end == 0 || buffer.bytes[end - 1] != '\r') return read_status::read_failed;
        buffer.bytes[end - 1] = '\0';
        *next = start + end + 1;
        return read_status::ok;
    }
}

// The first line start at or after `from` in a run [begin, end), or end when none.
read_status line_start_from(platform::file from_file, std::uint64_t begin, std::uint64_t end, std::uint64_t from,
                            byte_buffer& buffer, std::uint64_t* start) {
    if (from <= begin) {
        *start = begin;
        return read_status::ok;
    }
    // A line starts at `from` exactly when the byte before it is an LF. Reads double in size, so
    // that crossing a long line takes few of them.
    std::uint64_t piece = probe_read_bytes;
    for (std::uint64_t at = from - 1; at < end; piece = piece < most_probe_read_bytes ? piece * 2 : piece) {
        std::uint64_t want = end - at < piece ? end - at : piece;
        if (!make_room(buffer, want)) return read_status::memory_failed;
        std::uint64_t got = 0;
        if (!platform::read_at_here(from_file, buffer.bytes, want, at, &got) || got != want) {
            return read_status::read_failed;
        }
        const void* lf = std::memchr(buffer.bytes, '\n', static_cast<std::size_t>(got));
        if (lf != nullptr) {
            *start = at + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buffer.bytes) + 1;
            return read_status::ok;
        }
        at += got;
    }
    *start = end;
    return read_status::ok;
}

// --- Keys ----------------------------------------------------------------------------------------

// The first eight bytes of a line's key as one number (bytes past the key's end read as 0), so
// that most comparisons are one integer comparison; `complete` when those eight bytes are the
// whole key. A short line (column rules) sorts after every other, and all short lines are equal.
struct key_prefix {
    std::uint64_t bytes = 0;
    bool short_line = false;
    bool complete = false;
};

key_prefix prefix_of(const char* line, unsigned sort_flags) {
    key_prefix key;
    const auto* at = reinterpret_cast<const unsigned char*>(line);
    if ((sort_flags & order::SORT_FIRST_COLUMN) != 0) {
        if (std::memchr(at, 0, order::first_column) != nullptr) {
            key.short_line = true;
            key.complete = true;
            return key;
        }
        at += order::first_column;
    }
    std::uint32_t counted = 8;
    if ((sort_flags & order::SORT_KEY_LENGTH) != 0 && order::key_length <= 8) {
        counted = order::key_length;
        key.complete = true;
    }
    const bool fold = (sort_flags & order::SORT_IGNORE_CASE) != 0;
    bool ended = false;
    for (std::uint32_t i = 0; i < 8; ++i) {
        unsigned byte = 0;
        if (i < counted && !ended) {
            byte = at[i];
            if (byte == 0) {
                ended = true;
                key.complete = true;
            } else if (fold) {
                byte = order::fold_table[byte];
            }
        }
        key.bytes = key.bytes << 8 | byte;
    }
    return key;
}

// The rule's answer, from the prefixes where they tell.
inline int compare_keys(const key_prefix& a, const char* a_line, const key_prefix& b, const char* b_line,
                        order::comparison_rule rule) {
    if (a.short_line != b.short_line) return a.short_line ? 1 : -1;
    if (a.short_line) return 0;
    if (a.bytes != b.bytes) return a.bytes < b.bytes ? -1 : 1;
    // Equal prefixes end at the same byte, or both stop at the key length: both or neither is whole.
    if (a.complete) return 0;
    return rule(&a_line, &b_line);
}

// --- Splitting the runs into slices ----------------------------------------------------------

struct sample {
    std::size_t run = 0;      // within the merged group
    std::uint64_t start = 0;  // of its line in the storage file
    char* line = nullptr;     // its content and a NUL
};

struct split_job {
    platform::file storage;
    const run* group = nullptr;
    std::size_t runs = 0;
    std::size_t slices = 0;
    order::comparison_rule rule = nullptr;
    const sample* splitters = nullptr;  // slices - 1 of them, in order
    std::uint64_t* bounds = nullptr;    // (slices + 1) x runs: where slice j begins in run r
    std::atomic<int> failure{0};        // a read_status other than ok, once one occurred
};

std::uint64_t& bound(split_job& job, std::size_t slice, std::size_t run_index) {
    return job.bounds[slice * job.runs + run_index];
}

// Keeps the first failure any worker met (0 while there is none); later ones change nothing.
void keep_first_failure(std::atomic<int>& failure, int code) {
    int none = 0;
    failure.compare_exchange_strong(none, code);
}

// Where splitter `s` falls in run `r`: the first line that does not go before it. The splitter
// is a line of run r_s at start p_s; a line goes before it when its key is smaller, or equal and
// its run earlier, so that all equal keys of one run keep to one side and ties keep run order.
read_status find_bound(split_job& job, std::size_t s, std::size_t r, byte_buffer& buffer, std::uint64_t* found) {
    const sample& splitter = job.splitters[s];
    if (r == splitter.run) {
        *found = splitter.start;
        return read_status::ok;
    }
    const std::uint64_t begin = job.group[r].offset;
    const std::uint64_t end = begin + job.group[r].size;
    std::uint64_t low = begin;  // every line starting before it goes before the splitter
    std::uint64_t high = end;   // a line start (or the end) that does not
    while (low < high) {
        // A line start to probe, near the middle: when no line starts in the upper half (a long
        // line ends at `high`), the probe moves into the lower half, down to `low` itself.
        std::uint64_t probe = 0;
        for (std::uint64_t top = high;;) {
            const std::uint64_t middle = low + (top - low) / 2;
            const read_status status = line_start_from(job.storage, begin, high, middle, buffer, &probe);
            if (status != read_status::ok) return status;
            if (probe < high || middle == low) break;
            top = middle;
        }
        std::uint64_t next = 0;
        read_status status = read_line(job.storage, probe, end, buffer, &next);
        if (status != read_status::ok) return status;
        const char* line = buffer.bytes;
        const char* key = splitter.line;
        const int verdict = job.rule(&line, &key);
        if (verdict < 0 || (verdict == 0 && r < splitter.run)) {
            low = next;
        } else {
            high = probe;
        }
    }
    *found = low;
    return read_status::ok;
}

void free_samples(sample* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) std::free(samples[i].line);
    std::free(samples);
}

// Reads up to `wanted` lines spread evenly over the runs by size; `*count` is how many came.
read_status take_samples(const split_job& job, std::uint64_t total, std::size_t wanted, sample* samples,
                         std::size_t* count) {
    byte_buffer buffer;
    read_status status = read_status::ok;
    std::size_t taken = 0;
    for (std::size_t r = 0; r < job.runs && status == read_status::ok; ++r) {
        const run& from = job.group[r];
        const auto share = static_cast<std::uint64_t>(static_cast<double>(wanted) * static_cast<double>(from.size) /
                                                      static_cast<double>(total));
        const std::uint64_t picks = share > 0 ? share : 1;
        std::uint64_t previous = UINT64_MAX;
        for (std::uint64_t i = 0; i < picks && taken < wanted && status == read_status::ok; ++i) {
            const std::uint64_t at = from.offset + from.size / picks * i + from.size / picks / 2;
            std::uint64_t start = 0;
            status = line_start_from(job.storage, from.offset, from.offset + from.size, at, buffer, &start);
            if (status != read_status::ok || start >= from.offset + from.size || start == previous) continue;
            previous = start;
            std::uint64_t next = 0;
            status = read_line(job.storage, start, from.offset + from.size, buffer, &next);
            if (status != read_status::ok) continue;
            const std::size_t length = std::strlen(buffer.bytes);
            // The content up to the key's end is all a comparison reads; content NULs end it.
            char* copy = static_cast<char*>(std::malloc(length + 1));
            if (copy == nullptr) {
                status = read_status::memory_failed;
                continue;
            }
            std::memcpy(copy, buffer.bytes, length + 1);
            samples[taken++] = sample{r, start, copy};
        }
    }
    free_buffer(buffer);
    *count = taken;
    return status;
}

// Fills job.bounds: slice 0 begins at each run's start, the last slice ends at its end, and the
// splitters between them are chosen from sampled lines and found in every run in parallel.
read_status split_runs(split_job& job, std::uint64_t total, platform::worker_pool& workers, unsigned threads) {
    for (std::size_t r = 0; r < job.runs; ++r) {
        bound(job, 0, r) = job.group[r].offset;
        bound(job, job.slices, r) = job.group[r].offset + job.group[r].size;
    }
    if (job.slices == 1) return read_status::ok;
    const std::size_t wanted = job.slices * samples_per_slice;
    auto* samples = static_cast<sample*>(std::calloc(wanted, sizeof(sample)));
    if (samples == nullptr) return read_status::memory_failed;
    std::size_t count = 0;
    read_status status = take_samples(job, total, wanted, samples, &count);
    if (status != read_status::ok || count == 0) {
        free_samples(samples, count);
        // No line to sample means no line to merge: one slice does.
        if (status == read_status::ok) job.slices = 1;
        if (status == read_status::ok) {
            for (std::size_t r = 0; r < job.runs; ++r) bound(job, 1, r) = job.group[r].offset + job.group[r].size;
        }
        return status;
    }
    const order::comparison_rule rule = job.rule;
    std::sort(samples, samples + count, [rule](const sample& a, const sample& b) {
        const int verdict = rule(&a.line, &b.line);
        if (verdict != 0) return verdict < 0;
        return a.run != b.run ? a.run < b.run : a.start < b.start;
    });
    auto* splitters = static_cast<sample*>(std::malloc((job.slices - 1) * sizeof(sample)));
    if (splitters == nullptr) {
        free_samples(samples, count);
        return read_status::memory_failed;
    }
    for (std::size_t s = 1; s < job.slices; ++s) splitters[s - 1] = samples[s * count / job.slices];
    job.splitters = splitters;
    platform::run_job(
        workers, (job.slices - 1) * job.runs,
        [&job](std::size_t unit, unsigned) {
            if (job.failure.load(std::memory_order_relaxed) != 0) return;
            const std::size_t s = unit / job.runs;
            const std::size_t r = unit % job.runs;
            byte_buffer buffer;
            std::uint64_t found = 0;
            const read_status found_status = find_bound(job, s, r, buffer, &found);
            free_buffer(buffer);
            if (found_status == read_status::ok) {
                bound(job, s + 1, r) = found;
            } else {
                keep_first_failure(job.failure, static_cast<int>(found_status));
            }
        },
        threads);
    std::free(splitters);
    job.splitters = nullptr;
    free_samples(samples, count);
    return static_cast<read_status>(job.failure.load());
}

// --- Merging one slice ---------------------------------------------------------------------------

// One run's lines within a slice, read a block at a time; the current line's CR is overwritten by
// a NUL, so that it is a key for the rules as it stands in the block.
struct cursor {
    std::uint64_t next_read = 0;  // storage offset of the next byte to read
    std::uint64_t end = 0;        // of the slice in this run
    byte_buffer block;
    std::uint64_t filled = 0;
    std::uint64_t at = 0;  // start of the next line in the block
    char* line = nullptr;
    std::uint64_t length = 0;  // of the content
    key_prefix key;
    bool done = false;
};

read_status advance(cursor& c, platform::file storage, unsigned sort_flags) {
    for (;;) {
        const void* lf = std::memchr(c.block.bytes + c.at, '\n', static_cast<std::size_t>(c.filled - c.at));
        if (lf != nullptr) {
            const auto end = static_cast<std::uint64_t>(static_cast<const char*>(lf) - c.block.bytes);
            if (end == c.at || c.block.bytes[end - 1] != '\r') return read_status::read_failed;
            c.block.bytes[end - 1] = '\0';
            c.line = c.block.bytes + c.at;
            c.length = end - 1 - c.at;
            c.at = end + 1;
            c.key = prefix_of(c.line, sort_flags);
            return read_status::ok;
        }
        if (c.next_read >= c.end) {
            if (c.at < c.filled) return read_status::read_failed;  // a run's last line always ends
            c.done = true;
            return read_status::ok;
        }
        // The unfinished line moves to the front; a line longer than the block grows it.
        const std::uint64_t kept = c.filled - c.at;
        std::memmove(c.block.bytes, c.block.bytes + c.at, static_cast<std::size_t>(kept));
        c.at = 0;
        c.filled = kept;
        if (c.filled == c.block.capacity && !make_room(c.block, c.block.capacity * 2)) return read_status::memory_failed;
        std::uint64_t want = c.block.capacity - c.filled;
        if (want > c.end - c.next_read) want = c.end - c.next_read;
        std::uint64_t got = 0;
        if (!platform::read_at_here(storage, c.block.bytes + c.filled, want, c.next_read, &got) || got != want) {
            return read_status::read_failed;
        }
        c.filled += got;
        c.next_read += got;
    }
}

// What one worker keeps from slice to slice.
struct worker_state {
    cursor* cursors = nullptr;
    std::size_t* losers = nullptr;  // the loser tree's inner nodes 1 .. runs - 1
    byte_buffer output;
};

struct merge_job {
    platform::file storage;
    const run* group = nullptr;
    std::size_t runs = 0;
    merge_target into;
    unsigned sort_flags = 0;
    order::comparison_rule rule = nullptr;
    std::uint64_t block_bytes = 0;
    std::uint64_t output_bytes = 0;
    const split_job* split = nullptr;
    const std::uint64_t* slice_offsets = nullptr;  // of each slice in the merged bytes
    worker_state* states = nullptr;
    std::atomic<std::uint64_t> turn{0};  // in sequence: the slice whose bytes go out next
    // The kernel takes a file's lock for every write anyway; waiters that sleep here leave the
    // cores to the workers still merging, where spinning on the file's lock would not.
    std::mutex writing;
    std::atomic<int> failure{0};         // a merge_result other than ok, once one occurred
};

bool prepare(const merge_job& job, worker_state& state) {
    state.cursors = static_cast<cursor*>(std::calloc(job.runs, sizeof(cursor)));
    state.losers = static_cast<std::size_t*>(std::calloc(job.runs, sizeof(std::size_t)));
    if (state.cursors == nullptr || state.losers == nullptr || !make_room(state.output, job.output_bytes)) return false;
    for (std::size_t r = 0; r < job.runs; ++r) {
        state.cursors[r] = cursor{};
        if (!make_room(state.cursors[r].block, job.block_bytes)) return false;
    }
    return true;
}

void release(worker_state& state, std::size_t runs) {
    if (state.cursors != nullptr) {
        for (std::size_t r = 0; r < runs; ++r) free_buffer(state.cursors[r].block);
    }
    std::free(state.cursors);
    std::free(state.losers);
    free_buffer(state.output);
    state = worker_state{};
}

// Lines of cursor a go before those of cursor b: by key, then by run.
inline bool goes_first(const merge_job& job, const cursor* cursors, std::size_t a, std::size_t b) {
    if (cursors[a].done) return false;
    if (cursors[b].done) return true;
    const int verdict = compare_keys(cursors[a].key, cursors[a].line, cursors[b].key, cursors[b].line, job.rule);
    return verdict != 0 ? verdict < 0 : a < b;
}

// The tree's leaves are nodes runs .. 2 runs - 1; each inner node keeps the loser of the match
// below it, and the overall winner is returned.
std::size_t build_tree(const merge_job& job, worker_state& state, std::size_t node) {
    if (node >= job.runs) return node - job.runs;
    const std::size_t left = build_tree(job, state, 2 * node);
    const std::size_t right = build_tree(job, state, 2 * node + 1);
    if (goes_first(job, state.cursors, left, right)) {
        state.losers[node] = right;
        return left;
    }
    state.losers[node] = left;
    return right;
}

// The slice's output: gathered in the worker's block, written at its region's offset, or in
// sequence once the slice's turn has come.
struct slice_output {
    merge_job* job;
    worker_state* state;
    std::size_t slice;
    std::uint64_t offset;  // where the next bytes go (at_offsets)
    std::uint64_t used = 0;
    bool holding_turn = false;
};

void wait_for_turn(slice_output& out) {
    if (out.holding_turn) return;
    std::atomic<std::uint64_t>& turn = out.job->turn;
    for (std::uint64_t now = turn.load(); now != out.slice; now = turn.load()) turn.wait(now);
    out.holding_turn = true;
}

bool put(slice_output& out, const char* bytes, std::uint64_t size) {
    if (size == 0) return true;
    merge_job& job = *out.job;
    if (job.failure.load(std::memory_order_relaxed) != 0) return false;
    bool written = false;
    if (job.into.at_offsets) {
        const std::lock_guard<std::mutex> one_writer(job.writing);
        written = platform::write_all_at(job.into.file, bytes, size, out.offset);
    } else {
        wait_for_turn(out);
        written = platform::write_all(job.into.file, bytes, size);
    }
    out.offset += size;
    if (!written) keep_first_failure(job.failure, static_cast<int>(merge_result::write_failed));
    if (written) platform::add_progress(size);
    return written;
}

bool flush(slice_output& out) {
    const bool written = put(out, out.state->output.bytes, out.used);
    out.used = 0;
    return written;
}

bool emit(slice_output& out, const cursor& c) {
    const std::uint64_t capacity = out.state->output.capacity;
    if (out.used + c.length + 2 > capacity && !flush(out)) return false;
    if (c.length + 2 > capacity) return put(out, c.line, c.length) && put(out, "\r\n", 2);
    char* to = out.state->output.bytes + out.used;
    std::memcpy(to, c.line, static_cast<std::size_t>(c.length));
    to[c.length] = '\r';
    to[c.length + 1] = '\n';
    out.used += c.length + 2;
    return true;
}

merge_result as_merge_result(read_status status) {
    switch (status) {
        case read_status::ok: return merge_result::ok;
        case read_status::read_failed: return merge_result::read_failed;
        case read_status::memory_failed: return merge_result::memory_failed;
    }
    return merge_result::read_failed;
}

merge_result merge_slice(merge_job& job, worker_state& state, std::size_t slice) {
    cursor* const cursors = state.cursors;
    for (std::size_t r = 0; r < job.runs; ++r) {
        cursor& c = cursors[r];
        byte_buffer block = c.block;
        c = cursor{};
        c.block = block;
        c.next_read = job.split->bounds[slice * job.runs + r];
        c.end = job.split->bounds[(slice + 1) * job.runs + r];
        const read_status status = advance(c, job.storage, job.sort_flags);
        if (status != read_status::ok) return as_merge_result(status);
    }
    slice_output out{&job, &state, slice, job.into.offset + job.slice_offsets[slice]};
    std::size_t winner = job.runs == 1 ? 0 : build_tree(job, state, 1);
    while (!cursors[winner].done) {
        if (!emit(out, cursors[winner])) return merge_result::write_failed;
        const read_status status = advance(cursors[winner], job.storage, job.sort_flags);
        if (status != read_status::ok) return as_merge_result(status);
        // The winner's next line plays its way up against the losers on its path.
        for (std::size_t node = (winner + job.runs) / 2; node >= 1; node /= 2) {
            if (goes_first(job, cursors, state.losers[node], winner)) std::swap(state.losers[node], winner);
        }
    }
    return flush(out) ? merge_result::ok : merge_result::write_failed;
}

void merge_unit(merge_job& job, std::size_t slice, unsigned worker) {
    worker_state& state = job.states[worker];
    merge_result result = merge_result::ok;
    if (job.failure.load(std::memory_order_relaxed) == 0) result = merge_slice(job, state, slice);
    if (result != merge_result::ok) keep_first_failure(job.failure, static_cast<int>(result));
    // In sequence every slice hands the turn on, even after a failure, so no later one waits forever.
    if (!job.into.at_offsets) {
        slice_output out{&job, &state, slice, 0};
        wait_for_turn(out);
        job.turn.store(slice + 1);
        job.turn.notify_all();
    }
}

}  // namespace

std::uint64_t merged_bytes(const run_set& runs, std::size_t first, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t r = first; r < first + count; ++r) total += runs.list[r].size;
    return total;
}

merge_result merge_runs(const run_set& runs, std::size_t first, std::size_t count, merge_target into,
                        unsigned sort_flags, const merge_plan& plan, platform::worker_pool& workers) {
    const std::uint64_t total = merged_bytes(runs, first, count);
    if (total == 0 || count == 0) return merge_result::ok;
    const unsigned threads = plan.threads < platform::worker_count(workers) ? plan.threads : platform::worker_count(workers);
    std::uint64_t slices = std::uint64_t{threads} * platform::units_per_thread;
    if (slices > total / least_slice_bytes) slices = total / least_slice_bytes;
    if (slices == 0) slices = 1;

    split_job split;
    split.storage = runs.storage;
    split.group = runs.list + first;
    split.runs = count;
    split.slices = static_cast<std::size_t>(slices);
    split.rule = order::comparison_rules[sort_flags & 7];
    split.bounds = static_cast<std::uint64_t*>(std::calloc((split.slices + 1) * count, sizeof(std::uint64_t)));
    auto* slice_offsets = static_cast<std::uint64_t*>(std::calloc(split.slices + 1, sizeof(std::uint64_t)));
    auto* states = static_cast<worker_state*>(std::calloc(threads, sizeof(worker_state)));
    merge_result result = merge_result::memory_failed;
    if (split.bounds != nullptr && slice_offsets != nullptr && states != nullptr) {
        result = as_merge_result(split_runs(split, total, workers, threads));
    }
    if (result == merge_result::ok) {
        for (std::size_t s = 0; s <= split.slices; ++s) {
            std::uint64_t offset = 0;
            for (std::size_t r = 0; r < count; ++r) offset += split.bounds[s * count + r] - split.group[r].offset;
            slice_offsets[s] = offset;
        }
        for (unsigned w = 0; w < threads; ++w) states[w] = worker_state{};
        merge_job job;
        job.storage = runs.storage;
        job.group = split.group;
        job.runs = count;
        job.into = into;
        job.sort_flags = sort_flags & 7;
        job.rule = split.rule;
        job.block_bytes = plan.block_bytes;
        job.output_bytes = plan.output_bytes;
        job.split = &split;
        job.slice_offsets = slice_offsets;
        job.states = states;
        // Every worker's blocks before the first byte is written, so that a want of memory leaves
        // the target as it was; a worker without them sits the merge out.
        unsigned ready = 0;
        while (ready < threads && prepare(job, states[ready])) ++ready;
        if (ready == 0) {
            job.failure.store(static_cast<int>(merge_result::memory_failed));
        } else {
            platform::run_job(
                workers, split.slices, [&job](std::size_t slice, unsigned worker) { merge_unit(job, slice, worker); },
                ready);
        }
        result = static_cast<merge_result>(job.failure.load());
        for (unsigned w = 0; w < threads; ++w) release(states[w], count);
    }
    std::free(states);
    std::free(slice_offsets);
    std::free(split.bounds);
    return result;
}

merge_result reduce_runs(run_set& runs, const temporary_folder& folder, unsigned sort_flags, const merge_plan& plan,
                         platform::worker_pool& workers) {
    const std::size_t fan_in = plan.fan_in < 2 ? 2 : static_cast<std::size_t>(plan.fan_in);
    while (runs.count > fan_in) {
        run_set merged;
        if (!create_storage(folder, &merged.storage)) return merge_result::write_failed;
        for (std::size_t first = 0; first < runs.count; first += fan_in) {
            const std::size_t count = runs.count - first < fan_in ? runs.count - first : fan_in;
            const std::uint64_t size = merged_bytes(runs, first, count);
            // Unreserved, as the runs are written in the first place.
            merge_result result = merge_runs(runs, first, count, merge_target{merged.storage, merged.end, true},
                                             sort_flags, plan, workers);
            if (result == merge_result::ok && !add_run(merged, run{merged.end, size})) result = merge_result::memory_failed;
            if (result != merge_result::ok) {
                release_runs(merged);
                return result;
            }
            merged.end += size;
            // The group is in the new file now; its old space serves the next group.
            (void)platform::release_range(runs.storage, runs.list[first].offset, size);
        }
        release_runs(runs);
        runs = merged;
    }
    return merge_result::ok;
}

}  // namespace external
