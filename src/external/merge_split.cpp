#include "external/merge_split.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "external/merge_keys.h"
#include "order/multiway_merge.h"
#include "order/rules.h"

namespace external {

namespace {

// Sampled lines per slice: enough that slices come out within a few percent of each other.
constexpr std::size_t samples_per_slice = 16;

// A point of the key order and the run it came from. Under the sort flags: the head of a sampled
// line's key (cut to splitter_key_bytes), or a short line. Under a keyed order: the first
// splitter_key_bytes of the line's key, which may hold any byte.
struct splitter {
    order::sequence_place place;  // its run within the group, and its line's start
    bool short_line = false;
    char* key = nullptr;      // sort flags: NUL-terminated, "" for a short line
    std::size_t key_length = 0;  // keyed: the bytes of `key`
};

// What one worker reads lines into while it samples and searches.
struct probe_space {
    byte_buffer key;   // keyed: the key of the line judged
    cursor blocks;     // reads lines through the blocks
};

struct split_job {
    platform::file storage;
    const run* group = nullptr;
    std::size_t runs = 0;
    const order::line_order* by = nullptr;
    unsigned sort_flags = 0;
    bool column = false;
    bool keyed = false;                         // lines are judged by the order's keys, whole
    std::uint64_t head_bytes = 0;               // else by their heads: line_head_bytes
    lines::line_format format;                  // how the runs' lines end
    order::comparison_rule key_rule = nullptr;  // the rule on keys alone, the column already taken off
    const block_entry* blocks = nullptr;        // the set's block index
    probe_space* spaces = nullptr;              // one per worker
    std::atomic<int> failure{0};                // a read_status other than ok, once one occurred
};

void keep_first_failure(std::atomic<int>& failure, read_status status) {
    int none = 0;
    failure.compare_exchange_strong(none, static_cast<int>(status));
}

// Where a line stands to a splitter: short lines after every other and all equal; else by key.
int versus(const split_job& job, const char* line, const splitter& s) {
    const bool short_line = job.column && std::memchr(line, 0, order::first_column) != nullptr;
    if (short_line || s.short_line) return short_line == s.short_line ? 0 : (short_line ? 1 : -1);
    const char* key = job.column ? line + order::first_column : line;
    const char* splitter_key = s.key;
    return job.key_rule(&key, &splitter_key);
}

// Whether the line [line, line + length) at `place` goes before splitter s. Under the sort flags
// (where `line` need only be its head) equal keys keep the merge's order, run by run and within
// a run by place. Under a keyed order only a smaller key goes before: all lines of one key, of
// every run, fall in one slice, where the merge puts them in run order (its tie rule deciding
// between them) and -u keeps the first of them; a slice of its own for each would keep one line
// per slice.
read_status judge(const split_job& job, probe_space& space, const char* line, std::uint64_t length,
                  order::sequence_place place, const splitter& s, bool* before) {
    int verdict = 0;
    if (job.keyed) {
        std::size_t key_length = 0;
        const read_status status = make_line_key(*job.by, line, length, space.key, &key_length);
        if (status != read_status::ok) return status;
        verdict = order::compare_line_keys(space.key.bytes, key_length, s.key, s.key_length);
    } else {
        verdict = versus(job, line, s);
    }
    *before = order::goes_before_splitter(
        verdict, place, s.place, job.keyed ? order::equal_keys::in_one_slice : order::equal_keys::in_sequence_order);
    return read_status::ok;
}

std::uint64_t run_end(const run& r) { return r.offset + r.size; }

// Reads the line that begins block `b` of run r (a block that begins a line): under the sort
// flags its head, as a packed block's entry keeps it or else from the block; under a keyed
// order whole, through space.blocks, no further than that line needs. `*line` points at
// its content, NUL-ended.
read_status read_probe(const split_job& job, std::size_t r, std::size_t b, probe_space& space, const char** line,
                       std::uint64_t* length) {
    const run& in = job.group[r];
    const block_entry* blocks = job.blocks + in.first_block;
    cursor& c = space.blocks;
    if (!job.keyed) {
        if (blocks[b].head != nullptr) {
            *line = blocks[b].head;
            *length = blocks[b].head_length;
            return read_status::ok;
        }
        // The block alone holds the head, but for one shorter than a head that ends inside its line.
        const read_status status = read_block(c, job.storage, blocks, in.block_count, b);
        if (status != read_status::ok) return status;
        if (line_head(job.format, c.block.bytes, blocks[b].size, job.head_bytes, length)) {
            c.block.bytes[*length] = '\0';
            *line = c.block.bytes;
            return read_status::ok;
        }
    }
    // A block that holds a line end holds its first line whole: the next one begins a line.
    const bool ends_line = b + 1 == in.block_count || blocks[b + 1].line_start;
    const std::uint64_t end = ends_line ? blocks[b].offset + blocks[b].size : run_end(in);
    start_cursor(c, blocks[b].offset, end, blocks, in.block_count);
    const read_status status = advance(c, job.storage);
    if (status != read_status::ok) return status;
    if (c.done) return read_status::damaged;  // a block that begins a line holds one
    *line = c.line;
    *length = c.length;
    return read_status::ok;
}

// Where splitter `s` falls in run `r`: the first line that does not go before it. The shared
// binary search over the lines that begin its blocks (read_probe) finds the last block whose
// first line goes before (a block inside a long line, which begins none, stands as the next one
// that does, or as not before where none follows, which keeps those that go before a prefix);
// the bound is then among the lines from that block to the next one that begins a line, read in
// turn.
read_status find_bound(const split_job& job, const splitter& s, std::size_t r, probe_space& space,
                       std::uint64_t* found) {
    const run& in = job.group[r];
    const block_entry* blocks = job.blocks + in.first_block;
    const std::size_t count = in.block_count;
    read_status status = read_status::ok;
    std::uint64_t first_after = 0;
    const bool searched = order::first_not_before(
        0, count,
        [&](std::uint64_t middle, bool* before) {
            auto probe = static_cast<std::size_t>(middle);
            while (probe < count && !blocks[probe].line_start) ++probe;
            if (probe == count) {
                *before = false;
                return true;
            }
            const char* line = nullptr;
            std::uint64_t length = 0;
            status = read_probe(job, r, probe, space, &line, &length);
            if (status == read_status::ok) status = judge(job, space, line, length, {r, blocks[probe].offset}, s, before);
            return status == read_status::ok;
        },
        &first_after);
    if (!searched) return status;
    const auto low = static_cast<std::size_t>(first_after);
    std::size_t from = low;
    while (from > 0 && !blocks[from - 1].line_start) --from;
    std::size_t to = low;
    while (to < count && !blocks[to].line_start) ++to;
    // From the last block begun by a line that goes before (or the run's start) to the next one.
    const std::uint64_t begin = from == 0 ? in.offset : blocks[from - 1].offset;
    const std::uint64_t end = to < count ? blocks[to].offset : run_end(in);
    if (from == 0 && count > 0 && blocks[0].line_start && low == 0) {
        *found = in.offset;  // the run's first line does not go before: nothing does
        return read_status::ok;
    }
    cursor& c = space.blocks;
    start_cursor(c, begin, end, blocks, count);
    for (;;) {
        status = advance(c, job.storage);
        if (status != read_status::ok) return status;
        if (c.done) {
            *found = end;
            return read_status::ok;
        }
        bool before = false;
        status = judge(job, space, c.line, c.length, {r, line_offset(c)}, s, &before);
        if (status != read_status::ok) return status;
        if (!before) {
            *found = line_offset(c);
            return read_status::ok;
        }
    }
}

void free_splitters(splitter* list, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) std::free(list[i].key);
    std::free(list);
}

// A sample from the line [line, line + length) at `start` of run r (under the sort flags, its
// NUL-ended head).
read_status sample_of(const split_job& job, probe_space& space, std::size_t r, std::uint64_t start, const char* line,
                      std::uint64_t length, splitter* out) {
    splitter s;
    s.place = {r, start};
    const char* key = nullptr;
    std::size_t key_length = 0;
    if (job.keyed) {
        const read_status status = make_line_key(*job.by, line, length, space.key, &key_length);
        if (status != read_status::ok) return status;
        // A key cut short is still a point of the key order, and no line's key equals it but one
        // as short: the bound stays exact.
        key = space.key.bytes;
        key_length = std::min<std::size_t>(key_length, splitter_key_bytes);
        s.key_length = key_length;
    } else {
        s.short_line = job.column && std::memchr(line, 0, order::first_column) != nullptr;
        key = s.short_line ? "" : line + (job.column ? order::first_column : 0);
        key_length = strnlen(key, splitter_key_bytes);
    }
    s.key = static_cast<char*>(std::malloc(key_length + 1));
    if (s.key == nullptr) return read_status::memory_failed;
    if (key_length > 0) std::memcpy(s.key, key, key_length);
    s.key[key_length] = '\0';
    *out = s;
    return read_status::ok;
}

// Where a sample is taken: a block of a run.
struct sample_place {
    std::size_t run = 0;
    std::size_t entry = 0;  // among the run's blocks
};

// The sample at `place` into *out; false in *taken for a block that begins no line.
read_status take_sample(const split_job& job, probe_space& space, const sample_place& place, splitter* out,
                        bool* taken) {
    const block_entry& block = job.blocks[job.group[place.run].first_block + place.entry];
    *taken = block.line_start;
    if (!*taken) return read_status::ok;
    const char* line = nullptr;
    std::uint64_t length = 0;
    const read_status status = read_probe(job, place.run, place.entry, space, &line, &length);
    if (status != read_status::ok) return status;
    return sample_of(job, space, place.run, block.offset, line, length, out);
}

// Up to `wanted` samples spread over the runs by size, at the lines that begin their blocks, read
// on up to `threads` workers; `*count` says how many came, in `samples`
// from the first on.
read_status take_samples(split_job& job, std::uint64_t total, std::size_t wanted, splitter* samples,
                         std::size_t* count, platform::worker_pool& workers, unsigned threads) {
    *count = 0;
    auto* places = static_cast<sample_place*>(std::calloc(wanted + 1, sizeof(sample_place)));
    auto* taken = static_cast<bool*>(std::calloc(wanted + 1, sizeof(bool)));
    if (places == nullptr || taken == nullptr) {
        std::free(places);
        std::free(taken);
        return read_status::memory_failed;
    }
    std::size_t planned = 0;
    for (std::size_t r = 0; r < job.runs; ++r) {
        const run& from = job.group[r];
        const std::size_t logged = from.block_count;
        const auto share = static_cast<std::uint64_t>(static_cast<double>(wanted) * static_cast<double>(from.size) /
                                                      static_cast<double>(total));
        const std::uint64_t picks = std::min<std::uint64_t>(std::max<std::uint64_t>(share, 1), logged);
        for (std::uint64_t i = 0; i < picks && planned < wanted; ++i) {
            places[planned++] = sample_place{r, static_cast<std::size_t>((2 * i + 1) * logged / (2 * picks))};
        }
    }
    // A sample under a keyed order reads its line whole (a block read and checked) and makes
    // its key: worth every worker when there are many.
    platform::run_job(
        workers, planned,
        [&](std::size_t unit, unsigned worker) {
            if (job.failure.load(std::memory_order_relaxed) != 0) return;
            const read_status status = take_sample(job, job.spaces[worker], places[unit], &samples[unit], &taken[unit]);
            if (status != read_status::ok) {
                taken[unit] = false;
                keep_first_failure(job.failure, status);
            }
        },
        threads);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < planned; ++i) {
        if (taken[i]) samples[kept++] = samples[i];
    }
    std::free(places);
    std::free(taken);
    *count = kept;
    return static_cast<read_status>(job.failure.load());
}

// Releases the workers' spaces.
void free_spaces(probe_space* spaces, unsigned threads) {
    if (spaces == nullptr) return;
    for (unsigned w = 0; w < threads; ++w) {
        free_buffer(spaces[w].key);
        free_cursor(spaces[w].blocks);
    }
    std::free(spaces);
}

// Gives each worker its space: its cursor takes its blocks now.
probe_space* make_spaces(unsigned threads, const run_set& runs) {
    auto* spaces = static_cast<probe_space*>(std::calloc(threads, sizeof(probe_space)));
    if (spaces == nullptr) return nullptr;
    for (unsigned w = 0; w < threads; ++w) {
        if (!ready_cursor(spaces[w].blocks, 0, runs.packed, runs.format)) {
            free_spaces(spaces, threads);
            return nullptr;
        }
        spaces[w].blocks.input = &runs.held;
    }
    return spaces;
}

// The runs as the shared splitter search sees them: samples compared by key, each bound found by
// find_bound, a failure kept in the job.
struct run_source {
    using sample = splitter;
    split_job* job;
    int compare_samples(const splitter& a, const splitter& b) const {
        if (job->keyed) return order::compare_line_keys(a.key, a.key_length, b.key, b.key_length);
        if (a.short_line != b.short_line) return a.short_line ? 1 : -1;
        if (a.short_line) return 0;
        const char* a_key = a.key;
        const char* b_key = b.key;
        return job->key_rule(&a_key, &b_key);
    }
    bool find_bound(const splitter& s, std::size_t r, unsigned worker, std::uint64_t* found) const {
        const read_status status = external::find_bound(*job, s, r, job->spaces[worker], found);
        if (status != read_status::ok) keep_first_failure(job->failure, status);
        return status == read_status::ok;
    }
};

// The bytes the splitters on either side of each slice share (cut_at_splitters chose them).
void note_shared_heads(const splitter* samples, std::size_t sampled, slice_bounds* bounds) {
    const std::size_t slices = bounds->slices;
    bounds->shared = static_cast<std::uint64_t*>(std::calloc(slices, sizeof(std::uint64_t)));
    if (bounds->shared == nullptr) return;
    for (std::size_t slice = 1; slice + 1 < slices; ++slice) {
        const char* low = samples[slice * sampled / slices].key;
        const char* high = samples[(slice + 1) * sampled / slices].key;
        std::uint64_t same = 0;
        while (low[same] != '\0' && low[same] == high[same]) ++same;
        bounds->shared[slice] = same;
    }
}

}  // namespace

read_status split_runs(const run_set& runs, std::size_t first, std::size_t count, const order::line_order& by,
                       std::size_t slices, platform::worker_pool& workers, unsigned threads, slice_bounds* bounds) {
    const run* group = runs.list + first;
    *bounds = slice_bounds{};
    if (threads == 0) threads = 1;
    const std::uint64_t total = bytes_of_runs(runs, first, count);
    std::size_t wanted = slices > 1 && total > 0 ? slices * samples_per_slice : 0;
    auto* samples = static_cast<splitter*>(std::calloc(wanted + 1, sizeof(splitter)));
    if (samples == nullptr) return read_status::memory_failed;

    split_job job;
    job.storage = runs.storage;
    job.group = group;
    job.runs = count;
    job.by = &by;
    job.sort_flags = by.sort_flags & 7;
    job.column = (job.sort_flags & order::SORT_FIRST_COLUMN) != 0;
    job.keyed = order::keyed(by);
    job.head_bytes = line_head_bytes(job.sort_flags);
    job.key_rule = order::comparison_rules[job.sort_flags & ~static_cast<unsigned>(order::SORT_FIRST_COLUMN)];
    job.blocks = runs.blocks.at;
    job.format = runs.format;
    job.spaces = make_spaces(threads, runs);
    if (job.spaces == nullptr) {
        std::free(samples);
        return read_status::memory_failed;
    }
    std::size_t sampled = 0;
    read_status status =
        wanted > 0 ? take_samples(job, total, wanted, samples, &sampled, workers, threads) : read_status::ok;
    if (status != read_status::ok) {
        free_spaces(job.spaces, threads);
        free_splitters(samples, sampled);
        return status;
    }
    // No line to sample means nothing to share out: one slice does.
    if (sampled == 0) slices = 1;
    bounds->slices = slices;
    bounds->runs = count;
    bounds->at = static_cast<std::uint64_t*>(std::calloc((slices + 1) * count, sizeof(std::uint64_t)));
    if (bounds->at == nullptr) {
        free_spaces(job.spaces, threads);
        free_splitters(samples, sampled);
        return read_status::memory_failed;
    }
    for (std::size_t r = 0; r < count; ++r) {
        bounds->at[r] = group[r].offset;
        bounds->at[slices * count + r] = run_end(group[r]);
    }
    // Runs in the order their keys say give bounds in order; should a run stray from it (a locale
    // whose keys order a few strings unlike its collation), the search still never lets a slice
    // end before it begins.
    run_source source{&job};
    const bool cut = order::cut_at_splitters(source, samples, sampled, slices, count, bounds->at, workers, threads);
    // Without it the merge compares from each line's first byte, as it would anyway.
    if (cut && !job.keyed && job.sort_flags == 0 && slices > 2 && sampled > 0) note_shared_heads(samples, sampled, bounds);
    free_spaces(job.spaces, threads);
    free_splitters(samples, sampled);
    status = static_cast<read_status>(job.failure.load());
    if (status != read_status::ok) release_bounds(*bounds);
    return status;
}

void release_bounds(slice_bounds& bounds) {
    std::free(bounds.at);
    std::free(bounds.shared);
    bounds = slice_bounds{};
}

}  // namespace external
