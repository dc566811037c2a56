#include "external/merge_split.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lines/block_writer.h"
#include "lines/line_format.h"
#include "order/rules.h"

namespace external {

namespace {

// Sampled lines per slice: enough that slices come out within a few percent of each other.
constexpr std::size_t samples_per_slice = 16;

// A point of the key order: the head of a sampled line's key (cut to splitter_key_bytes), or a
// short line, and the run it came from.
struct splitter {
    std::size_t run = 0;      // within the group
    std::uint64_t start = 0;  // of its line, for a steady order of equal samples
    bool short_line = false;
    char* key = nullptr;      // NUL-terminated; "" for a short line
};

struct split_job {
    platform::file storage;
    const run* group = nullptr;
    const std::uint64_t* starts = nullptr;  // the set's line starts
    std::size_t runs = 0;
    unsigned sort_flags = 0;
    bool column = false;
    order::comparison_rule key_rule = nullptr;  // the rule on keys alone, the column already taken off
    const splitter* splitters = nullptr;        // slices - 1 of them, in order
    slice_bounds* bounds = nullptr;
    byte_buffer* buffers = nullptr;             // one per worker
    const block_entry* blocks = nullptr;        // packed runs: the set's block index
    cursor* cursors = nullptr;                  // packed runs: one per worker
    std::atomic<int> failure{0};                // a read_status other than ok, once one occurred
};

// Where a line stands to a splitter: short lines after every other and all equal; else by key.
int versus(const split_job& job, const char* line, const splitter& s) {
    const bool short_line = job.column && std::memchr(line, 0, order::first_column) != nullptr;
    if (short_line || s.short_line) return short_line == s.short_line ? 0 : (short_line ? 1 : -1);
    const char* key = job.column ? line + order::first_column : line;
    const char* splitter_key = s.key;
    return job.key_rule(&key, &splitter_key);
}

// A line of run r goes before splitter s: its key is smaller, or equal and its run earlier, so
// that all equal keys of one run keep to one side and ties keep run order.
bool goes_before(const split_job& job, const char* line, std::size_t r, const splitter& s) {
    const int verdict = versus(job, line, s);
    return verdict < 0 || (verdict == 0 && r < s.run);
}

std::uint64_t run_end(const run& r) { return r.offset + r.size; }

// Where splitter `s` falls in run `r`: the first line that does not go before it. A binary search
// over the run's logged starts finds the last logged line that goes before; the bound is then in
// the stretch up to the next logged start, which is a single line or whole short lines under
// twice the spacing in all.
read_status find_bound(const split_job& job, const splitter& s, std::size_t r, byte_buffer& buffer,
                       std::uint64_t* found) {
    const run& in = job.group[r];
    const std::uint64_t* starts = job.starts + in.first_start;
    const std::size_t logged = in.start_count;
    // [0, low) go before, [high, logged) do not; low = high ends the search.
    std::size_t low = 0;
    std::size_t high = logged;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const read_status status = read_line_head(job.storage, starts[middle], run_end(in), job.sort_flags, buffer);
        if (status != read_status::ok) return status;
        if (goes_before(job, buffer.bytes, r, s)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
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
        if (!first && !goes_before(job, line, r, s)) break;
        at = static_cast<std::uint64_t>(lf + 1 - buffer.bytes);
    }
    *found = from + at;
    return read_status::ok;
}

// Where splitter `s` falls in packed run `r`: a binary search over the heads its index keeps finds
// the last block whose head goes before (blocks without a head, inside a long line, are passed
// over); the bound is then among the lines from that block to the next headed one, read in turn.
read_status find_packed_bound(const split_job& job, const splitter& s, std::size_t r, cursor& c, std::uint64_t* found) {
    const run& in = job.group[r];
    const block_entry* blocks = job.blocks + in.first_block;
    const std::size_t count = in.block_count;
    // Headed blocks in [0, low) go before, in [high, count) do not.
    std::size_t low = 0;
    std::size_t high = count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        std::size_t probe = middle;
        while (probe > low && blocks[probe].head == nullptr) --probe;
        if (blocks[probe].head == nullptr) {
            probe = middle + 1;
            while (probe < high && blocks[probe].head == nullptr) ++probe;
            if (probe == high) break;  // no head left between: the bound lies around them
        }
        if (goes_before(job, blocks[probe].head, r, s)) {
            low = probe + 1;
        } else {
            high = probe;
        }
    }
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
    start_packed_cursor(c, begin, end, blocks, count);
    for (;;) {
        const read_status status = advance(c, job.storage);
        if (status != read_status::ok) return status;
        if (c.done) {
            *found = end;
            return read_status::ok;
        }
        if (!goes_before(job, c.line, r, s)) {
            *found = line_offset(c);
            return read_status::ok;
        }
    }
}

void free_splitters(splitter* list, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) std::free(list[i].key);
    std::free(list);
}

// A sample from `head`, the head of the line at `start` of run r.
read_status sample_of(const split_job& job, std::size_t r, std::uint64_t start, const char* head, splitter* out) {
    splitter s;
    s.run = r;
    s.start = start;
    s.short_line = job.column && std::memchr(head, 0, order::first_column) != nullptr;
    const char* key = s.short_line ? "" : head + (job.column ? order::first_column : 0);
    const std::size_t length = strnlen(key, splitter_key_bytes);
    s.key = static_cast<char*>(std::malloc(length + 1));
    if (s.key == nullptr) return read_status::memory_failed;
    std::memcpy(s.key, key, length);
    s.key[length] = '\0';
    *out = s;
    return read_status::ok;
}

// A sample from the head of the line at `start` of run r.
read_status take_sample(const split_job& job, std::size_t r, std::uint64_t start, byte_buffer& buffer, splitter* out) {
    const read_status status = read_line_head(job.storage, start, run_end(job.group[r]), job.sort_flags, buffer);
    if (status != read_status::ok) return status;
    return sample_of(job, r, start, buffer.bytes, out);
}

// Up to `wanted` samples spread over the runs by size, at their logged starts; `*count` says how
// many came.
read_status take_samples(const split_job& job, std::uint64_t total, std::size_t wanted, splitter* samples,
                         std::size_t* count) {
    byte_buffer buffer;
    read_status status = read_status::ok;
    std::size_t taken = 0;
    for (std::size_t r = 0; r < job.runs && status == read_status::ok; ++r) {
        const run& from = job.group[r];
        // A packed run's samples are the heads its index keeps.
        const std::size_t logged = job.blocks != nullptr ? from.block_count : from.start_count;
        const auto share = static_cast<std::uint64_t>(static_cast<double>(wanted) * static_cast<double>(from.size) /
                                                      static_cast<double>(total));
        const std::uint64_t picks = std::min<std::uint64_t>(std::max<std::uint64_t>(share, 1), logged);
        for (std::uint64_t i = 0; i < picks && taken < wanted && status == read_status::ok; ++i) {
            const std::size_t entry = static_cast<std::size_t>((2 * i + 1) * logged / (2 * picks));
            if (job.blocks != nullptr) {
                const block_entry& block = job.blocks[from.first_block + entry];
                if (block.head == nullptr) continue;
                status = sample_of(job, r, block.offset, block.head, &samples[taken]);
            } else {
                status = take_sample(job, r, job.starts[from.first_start + entry], buffer, &samples[taken]);
            }
            if (status == read_status::ok) ++taken;
        }
    }
    free_buffer(buffer);
    *count = taken;
    return status;
}

}  // namespace

read_status split_runs(const run_set& runs, std::size_t first, std::size_t count, unsigned sort_flags,
                       std::size_t slices, platform::worker_pool& workers, unsigned threads, slice_bounds* bounds) {
    const run* group = runs.list + first;
    *bounds = slice_bounds{};
    const std::uint64_t total = bytes_of_runs(runs, first, count);
    std::size_t wanted = slices > 1 && total > 0 ? slices * samples_per_slice : 0;
    auto* samples = static_cast<splitter*>(std::calloc(wanted + 1, sizeof(splitter)));
    if (samples == nullptr) return read_status::memory_failed;

    split_job job;
    job.storage = runs.storage;
    job.group = group;
    job.starts = runs.starts.at;
    job.runs = count;
    job.sort_flags = sort_flags & 7;
    job.column = (job.sort_flags & order::SORT_FIRST_COLUMN) != 0;
    job.key_rule = order::comparison_rules[job.sort_flags & ~static_cast<unsigned>(order::SORT_FIRST_COLUMN)];
    if (runs.packed) job.blocks = runs.blocks.at;
    std::size_t sampled = 0;
    read_status status = wanted > 0 ? take_samples(job, total, wanted, samples, &sampled) : read_status::ok;
    if (status != read_status::ok) {
        free_splitters(samples, sampled);
        return status;
    }
    // No line to sample means nothing to share out: one slice does.
    if (sampled == 0) slices = 1;
    std::sort(samples, samples + sampled, [&job](const splitter& a, const splitter& b) {
        if (a.short_line != b.short_line) return b.short_line;
        const char* a_key = a.key;
        const char* b_key = b.key;
        const int verdict = a.short_line ? 0 : job.key_rule(&a_key, &b_key);
        if (verdict != 0) return verdict < 0;
        return a.run != b.run ? a.run < b.run : a.start < b.start;
    });

    bounds->slices = slices;
    bounds->runs = count;
    bounds->at = static_cast<std::uint64_t*>(std::calloc((slices + 1) * count, sizeof(std::uint64_t)));
    auto* splitters = static_cast<splitter*>(std::malloc(slices * sizeof(splitter)));
    job.buffers = static_cast<byte_buffer*>(std::calloc(threads, sizeof(byte_buffer)));
    bool cursors_ready = true;
    if (runs.packed) {
        job.cursors = static_cast<cursor*>(std::calloc(threads, sizeof(cursor)));
        for (unsigned w = 0; w < threads && job.cursors != nullptr && cursors_ready; ++w) {
            cursors_ready = ready_cursor(job.cursors[w], 0, true);
        }
    }
    if (bounds->at == nullptr || splitters == nullptr || job.buffers == nullptr || (runs.packed && job.cursors == nullptr) ||
        !cursors_ready) {
        if (job.cursors != nullptr) {
            for (unsigned w = 0; w < threads; ++w) free_cursor(job.cursors[w]);
        }
        std::free(splitters);
        std::free(job.buffers);
        std::free(job.cursors);
        free_splitters(samples, sampled);
        release_bounds(*bounds);
        return read_status::memory_failed;
    }
    for (std::size_t r = 0; r < count; ++r) {
        bounds->at[r] = group[r].offset;
        bounds->at[slices * count + r] = run_end(group[r]);
    }
    for (std::size_t s = 1; s < slices; ++s) splitters[s - 1] = samples[s * sampled / slices];
    job.splitters = splitters;
    job.bounds = bounds;
    platform::run_job(
        workers, (slices - 1) * count,
        [&job](std::size_t unit, unsigned worker) {
            if (job.failure.load(std::memory_order_relaxed) != 0) return;
            const std::size_t s = unit / job.runs;
            const std::size_t r = unit % job.runs;
            std::uint64_t found = 0;
            const read_status found_status =
                job.blocks != nullptr ? find_packed_bound(job, job.splitters[s], r, job.cursors[worker], &found)
                                      : find_bound(job, job.splitters[s], r, job.buffers[worker], &found);
            if (found_status == read_status::ok) {
                job.bounds->at[(s + 1) * job.runs + r] = found;
            } else {
                int none = 0;
                job.failure.compare_exchange_strong(none, static_cast<int>(found_status));
            }
        },
        threads);
    for (unsigned w = 0; w < threads; ++w) free_buffer(job.buffers[w]);
    std::free(job.buffers);
    if (job.cursors != nullptr) {
        for (unsigned w = 0; w < threads; ++w) free_cursor(job.cursors[w]);
    }
    std::free(job.cursors);
    std::free(splitters);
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
