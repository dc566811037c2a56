#include "external/merge_split.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "external/merge_keys.h"
#include "lines/block_writer.h"
#include "lines/line_format.h"
#include "order/multiway_merge.h"
#include "order/rules.h"

namespace external {

namespace {

// Sampled lines per slice: enough that slices come out within a few percent of each other.
constexpr std::size_t samples_per_slice = 16;

// A point of the key order and the run it came from. Under the sort flags: the head of a sampled
// line's key (cut to splitter_key_bytes), or a short line. Under a keyed order: the first
// splitter_key_bytes of the line's merge key, which may hold any byte.
struct splitter {
    order::sequence_place place;  // its run within the group, and its line's start
    bool short_line = false;
    char* key = nullptr;      // sort flags: NUL-terminated, "" for a short line
    std::size_t key_length = 0;  // keyed: the bytes of `key`
};

// What one worker reads lines into while it samples and searches.
struct probe_space {
    byte_buffer line;  // a line read whole or by its head, or a stretch of lines
    byte_buffer key;   // keyed: the key of the line judged
    cursor packed;     // packed runs: reads lines through the blocks
};

struct split_job {
    platform::file storage;
    const run* group = nullptr;
    const std::uint64_t* starts = nullptr;  // the set's line starts
    std::size_t runs = 0;
    const order::line_order* by = nullptr;
    unsigned sort_flags = 0;
    bool column = false;
    bool keyed = false;                         // lines are judged by the order's keys, whole
    order::comparison_rule key_rule = nullptr;  // the rule on keys alone, the column already taken off
    const block_entry* blocks = nullptr;        // packed runs: the set's block index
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
// every run, fall in one slice, where the merge puts them in run order and -u keeps the first of
// them; a slice of its own for each would keep one line per slice.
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

// Reads the line at `start` of run r into space.line: whole under a keyed order, else its head.
read_status read_probe(const split_job& job, std::size_t r, std::uint64_t start, probe_space& space,
                       std::uint64_t* length) {
    if (job.keyed) return read_line(job.storage, start, run_end(job.group[r]), space.line, length);
    *length = 0;  // the head is NUL-ended, all the sort flags' rule reads
    return read_line_head(job.storage, start, run_end(job.group[r]), job.sort_flags, space.line);
}

// Reads the line that begins block `b` of packed run r (a headed block) through space.packed:
// whole under a keyed order, else as the index keeps its head. `*line` points at its content.
read_status read_packed_probe(const split_job& job, std::size_t r, std::size_t b, probe_space& space,
                              const char** line, std::uint64_t* length) {
    const run& in = job.group[r];
    const block_entry* blocks = job.blocks + in.first_block;
    if (!job.keyed) {
        *line = blocks[b].head;
        *length = blocks[b].head_length;
        return read_status::ok;
    }
    cursor& c = space.packed;
    start_packed_cursor(c, blocks[b].offset, run_end(in), blocks, in.block_count);
    const read_status status = advance(c, job.storage);
    if (status != read_status::ok) return status;
    if (c.done) return read_status::read_failed;  // a block that begins a line holds one
    *line = c.line;
    *length = c.length;
    return read_status::ok;
}

// Where splitter `s` falls in run `r`: the first line that does not go before it. A binary search
// over the run's logged starts finds the last logged line that goes before; the bound is then in
// the stretch up to the next logged start, which is a single line or whole short lines under
// twice the spacing in all.
read_status find_bound(const split_job& job, const splitter& s, std::size_t r, probe_space& space,
                       std::uint64_t* found) {
    const run& in = job.group[r];
    const std::uint64_t* starts = job.starts + in.first_start;
    const std::size_t logged = in.start_count;
    read_status status = read_status::ok;
    std::uint64_t first_after = 0;
    const bool searched = order::first_not_before(
        0, logged,
        [&](std::uint64_t middle, bool* before) {
            std::uint64_t length = 0;
            status = read_probe(job, r, starts[middle], space, &length);
            if (status == read_status::ok) {
                status = judge(job, space, space.line.bytes, length, {r, starts[middle]}, s, before);
            }
            return status == read_status::ok;
        },
        &first_after);
    if (!searched) return status;
    const auto low = static_cast<std::size_t>(first_after);
    // The first logged start is the run's first line: when it does not go before, nothing does.
    if (low == 0) {
        *found = in.offset;
        return read_status::ok;
    }
    const std::uint64_t from = starts[low - 1];
    const std::uint64_t to = low < logged ? starts[low] : run_end(in);
    if (to - from > 2 * lines::line_start_spacing) {
        *found = to;  // one long line, which goes before
        return read_status::ok;
    }
    byte_buffer& buffer = space.line;
    if (!make_room(buffer, to - from)) return read_status::memory_failed;
    std::uint64_t got = 0;
    if (!platform::read_at(job.storage, buffer.bytes, to - from, from, &got) || got != to - from) {
        return read_status::read_failed;
    }
    // The first line goes before; each later one is cut at its line end and judged.
    std::uint64_t at = 0;
    for (bool first = true; at < got; first = false) {
        char* const line = buffer.bytes + at;
        char* const lf = static_cast<char*>(std::memchr(line, lines::format.end, static_cast<std::size_t>(got - at)));
        if (lf == nullptr) return read_status::read_failed;
        const std::uint64_t line_end = lines::written_line_end(buffer.bytes, at, static_cast<std::uint64_t>(lf - buffer.bytes));
        if (line_end == lines::no_line_end) return read_status::read_failed;
        buffer.bytes[line_end] = '\0';
        if (!first) {
            bool before = false;
            status = judge(job, space, line, line_end - at, {r, from + at}, s, &before);
            if (status != read_status::ok) return status;
            if (!before) break;
        }
        at = static_cast<std::uint64_t>(lf + 1 - buffer.bytes);
    }
    *found = from + at;
    return read_status::ok;
}

// Where splitter `s` falls in packed run `r`: a binary search over the lines that begin its
// blocks (their heads in the index; read from the block under a keyed order) finds the last
// block whose first line goes before (blocks without a head, inside a long line, are passed
// over); the bound is then among the lines from that block to the next headed one, read in turn.
read_status find_packed_bound(const split_job& job, const splitter& s, std::size_t r, probe_space& space,
                              std::uint64_t* found) {
    const run& in = job.group[r];
    const block_entry* blocks = job.blocks + in.first_block;
    const std::size_t count = in.block_count;
    // A block without a head lies inside a line that began before it: it stands as the next
    // headed block does (as not before when none follows), which keeps the blocks that go before
    // a prefix. Headed blocks in [0, low) go before, the rest do not.
    read_status status = read_status::ok;
    std::uint64_t first_after = 0;
    const bool searched = order::first_not_before(
        0, count,
        [&](std::uint64_t middle, bool* before) {
            auto probe = static_cast<std::size_t>(middle);
            while (probe < count && blocks[probe].head == nullptr) ++probe;
            if (probe == count) {
                *before = false;
                return true;
            }
            const char* line = nullptr;
            std::uint64_t length = 0;
            status = read_packed_probe(job, r, probe, space, &line, &length);
            if (status == read_status::ok) status = judge(job, space, line, length, {r, blocks[probe].offset}, s, before);
            return status == read_status::ok;
        },
        &first_after);
    if (!searched) return status;
    const auto low = static_cast<std::size_t>(first_after);
    std::size_t from = low;
    while (from > 0 && blocks[from - 1].head == nullptr) --from;
    std::size_t to = low;
    while (to < count && blocks[to].head == nullptr) ++to;
    // From the last headed block that goes before (or the run's start) to the next headed one.
    const std::uint64_t begin = from == 0 ? in.offset : blocks[from - 1].offset;
    const std::uint64_t end = to < count ? blocks[to].offset : run_end(in);
    if (from == 0 && count > 0 && blocks[0].head != nullptr && low == 0) {
        *found = in.offset;  // the run's first line does not go before: nothing does
        return read_status::ok;
    }
    cursor& c = space.packed;
    start_packed_cursor(c, begin, end, blocks, count);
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

// Where a sample is taken: a logged start of an unpacked run, or a block of a packed one.
struct sample_place {
    std::size_t run = 0;
    std::size_t entry = 0;  // among the run's logged starts, or its blocks
};

// The sample at `place` into *out; false in *taken for a block that begins no line.
read_status take_sample(const split_job& job, probe_space& space, const sample_place& place, splitter* out,
                        bool* taken) {
    const run& from = job.group[place.run];
    const char* line = nullptr;
    std::uint64_t length = 0;
    std::uint64_t start = 0;
    read_status status = read_status::ok;
    if (job.blocks != nullptr) {
        const block_entry& block = job.blocks[from.first_block + place.entry];
        *taken = block.head != nullptr;
        if (!*taken) return read_status::ok;
        start = block.offset;
        status = read_packed_probe(job, place.run, place.entry, space, &line, &length);
    } else {
        *taken = true;
        start = job.starts[from.first_start + place.entry];
        status = read_probe(job, place.run, start, space, &length);
        line = space.line.bytes;
    }
    if (status != read_status::ok) return status;
    return sample_of(job, space, place.run, start, line, length, out);
}

// Up to `wanted` samples spread over the runs by size, at their logged starts (a packed run's:
// its blocks' heads), read on up to `threads` workers; `*count` says how many came, in `samples`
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
        const std::size_t logged = job.blocks != nullptr ? from.block_count : from.start_count;
        const auto share = static_cast<std::uint64_t>(static_cast<double>(wanted) * static_cast<double>(from.size) /
                                                      static_cast<double>(total));
        const std::uint64_t picks = std::min<std::uint64_t>(std::max<std::uint64_t>(share, 1), logged);
        for (std::uint64_t i = 0; i < picks && planned < wanted; ++i) {
            places[planned++] = sample_place{r, static_cast<std::size_t>((2 * i + 1) * logged / (2 * picks))};
        }
    }
    // A sample under a keyed order reads its line whole (a packed one unpacks a block) and makes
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
        free_buffer(spaces[w].line);
        free_buffer(spaces[w].key);
        free_cursor(spaces[w].packed);
    }
    std::free(spaces);
}

// Gives each worker its space: a packed run's cursor takes its blocks now.
probe_space* make_spaces(unsigned threads, bool packed) {
    auto* spaces = static_cast<probe_space*>(std::calloc(threads, sizeof(probe_space)));
    if (spaces == nullptr) return nullptr;
    for (unsigned w = 0; w < threads && packed; ++w) {
        if (!ready_cursor(spaces[w].packed, 0, true)) {
            free_spaces(spaces, threads);
            return nullptr;
        }
    }
    return spaces;
}

// The group's runs as the splitter search's source: samples ordered by key, each bound found by
// a search of the run's logged starts (a packed run's headed blocks). A failed search keeps its
// status in the job.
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
        probe_space& space = job->spaces[worker];
        const read_status status = job->blocks != nullptr ? find_packed_bound(*job, s, r, space, found)
                                                          : external::find_bound(*job, s, r, space, found);
        if (status != read_status::ok) keep_first_failure(job->failure, status);
        return status == read_status::ok;
    }
};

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
    job.starts = runs.starts.at;
    job.runs = count;
    job.by = &by;
    job.sort_flags = by.sort_flags & 7;
    job.column = (job.sort_flags & order::SORT_FIRST_COLUMN) != 0;
    job.keyed = order::keyed(by);
    job.key_rule = order::comparison_rules[job.sort_flags & ~static_cast<unsigned>(order::SORT_FIRST_COLUMN)];
    if (runs.packed) job.blocks = runs.blocks.at;
    job.spaces = make_spaces(threads, runs.packed);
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
    (void)order::cut_at_splitters(source, samples, sampled, slices, count, bounds->at, workers, threads);
    free_spaces(job.spaces, threads);
    free_splitters(samples, sampled);
    status = static_cast<read_status>(job.failure.load());
    if (status != read_status::ok) release_bounds(*bounds);
    return status;
}

void release_bounds(slice_bounds& bounds) {
    std::free(bounds.at);
    bounds = slice_bounds{};
}

}  // namespace external
