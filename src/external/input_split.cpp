/*
 * Chooses byte offsets that cut sorted inputs into slices of roughly even size, each slice holding
 * the lines between two splitters from every input. cut_into_slices settles the number of slices,
 * samples lines on the calling thread and hands them to the shared splitter search, which calls
 * find_bound for a splitter and a source. Both sampling and searching read lines through
 * line_at_or_after, which turns any byte offset into a line start. Each worker probes with its own
 * buffers. The bounds pass to the merge only on success; otherwise it is left with one slice and
 * no bounds.
 */
#include "external/input_split.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "external/merge_keys.h"
#include "order/multiway_merge.h"

namespace external {

namespace {

// A slice this small costs more to find and set up than a thread saves by taking it.
constexpr std::uint64_t least_slice_bytes = std::uint64_t{64} << 10;

// The input a slice that must fit an output block takes, at most: half the block, as long as
// there are no more than most_slices of them.
constexpr std::uint64_t slice_bytes = std::uint64_t{512} << 10;
// At 512 KiB each, this many slices cover 2 GiB of input; beyond that the slices grow instead of
// their number.
constexpr std::uint64_t most_slices = 4096;

// Samples taken per slice: more give slices of more even size, and each is read on one thread.
constexpr std::uint64_t samples_per_slice = 8;
// Still two samples for each of most_slices slices; where there are more slices, cut_into_slices
// raises the number itself.
constexpr std::uint64_t most_samples_wanted = 8192;

// The first read of a probed line: most lines fit.
constexpr std::uint64_t probe_bytes = 512;

// The length leaves out the end byte. When found is false, no line begins at or after the offset
// asked for, and the other fields mean nothing.
struct probed_line {
    bool found = false;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// The first line of source s that begins at or after `offset`, read into `into`.
read_status line_at_or_after(const merge_source& s, char end_byte, std::uint64_t offset, byte_buffer& into,
                             probed_line* line) {
    *line = probed_line{};
    std::uint64_t start = offset;
    // Starting one byte early lets an offset that is itself a line start count. In "ab", end,
    // "cd", end from offset 0, asking for 3 finds the end at 2 and gives 3, and asking for 1 gives
    // 3 too. The source's own beginning is taken as a line start without a look.
    if (offset > s.begin) {
        // The line end at or after offset - 1 ends the line before.
        std::uint64_t at = offset - 1;
        for (;;) {
            // The last line runs to the source's end without an end byte, so no further line
            // begins.
            if (at >= s.end) return read_status::ok;
            if (!make_room(into, probe_bytes)) return read_status::memory_failed;
            const std::uint64_t wanted = std::min(probe_bytes, s.end - at);
            std::uint64_t got = 0;
            if (!platform::read_at(s.file, into.bytes, wanted, at, &got)) return read_status::read_failed;
            if (got == 0) return read_status::ok;
            const void* end = std::memchr(into.bytes, end_byte, static_cast<std::size_t>(got));
            if (end != nullptr) {
                start = at + static_cast<std::uint64_t>(static_cast<const char*>(end) - into.bytes) + 1;
                break;
            }
            at += got;
        }
    }
    // The end byte found was the source's last byte, so nothing follows it.
    if (start >= s.end) return read_status::ok;
    std::uint64_t window = probe_bytes;
    for (;;) {
        if (!make_room(into, window)) return read_status::memory_failed;
        const std::uint64_t wanted = std::min(window, s.end - start);
        std::uint64_t got = 0;
        if (!platform::read_at(s.file, into.bytes, wanted, start, &got)) return read_status::read_failed;
        const void* end = std::memchr(into.bytes, end_byte, static_cast<std::size_t>(got));
        // Fewer bytes than the window means that the source's end was reached, and an unfinished
        // last line is taken as it stands. Otherwise the line is longer than the window and is
        // read again from its start with 1024 bytes, then 2048 and so on.
        if (end != nullptr || got < window) {
            line->found = true;
            line->start = start;
            line->length = end != nullptr ? static_cast<std::uint64_t>(static_cast<const char*>(end) - into.bytes) : got;
            return read_status::ok;
        }
        window *= 2;
    }
}

// Without a key maker the line is copied as its own key, so that callers can pass key and line on
// in the same way under either kind of order.
read_status key_of(const order::line_order& by, const char* line, std::uint64_t length, byte_buffer& key,
                   std::size_t* key_length) {
    if (order::keyed(by)) return make_line_key(by, line, length, key, key_length);
    if (!make_room(key, length)) return read_status::memory_failed;
    if (length > 0) std::memcpy(key.bytes, line, static_cast<std::size_t>(length));
    *key_length = static_cast<std::size_t>(length);
    return read_status::ok;
}

// A sampled line and its key, each in a block of its own size.
struct line_sample {
    // The source's index and the line's byte offset in it, which settle on which side of a
    // splitter an equal line falls.
    order::sequence_place place;
    char* key = nullptr;
    std::size_t key_length = 0;
    char* line = nullptr;
    std::uint64_t line_length = 0;
};

// The extra byte keeps an empty line from asking malloc for zero bytes, which may give null and
// would look like a want of memory. The caller owns the copy.
char* copy_of(const char* bytes, std::uint64_t length) {
    char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (copy != nullptr && length > 0) std::memcpy(copy, bytes, static_cast<std::size_t>(length));
    return copy;
}

// Each worker's buffers for its probes.
struct probe_buffers {
    byte_buffer line;
    byte_buffer key;
};

// The sources as the splitter search's Source.
struct source_search {
    using sample = line_sample;
    const input_merge* merge;
    probe_buffers* probes;
    order::equal_keys rule;
    read_status failure = read_status::ok;
    std::size_t failed_source = 0;
    int failed_error = 0;  // the error number of a failed read, taken on the thread that made it

    int compare_samples(const sample& a, const sample& b) const {
        return order::compare_keyed_lines(merge->by, a.key, a.key_length, a.line, static_cast<std::size_t>(a.line_length),
                                          b.key, b.key_length, b.line, static_cast<std::size_t>(b.line_length));
    }

    // Searches byte offsets, not lines: each offset stands for the first line at or after it, so
    // in a sorted source the answers turn from before to not before just once. The bound found is
    // a line's start or the source's end, so no line is split between slices.
    bool find_bound(const sample& splitter, std::size_t s, unsigned worker, std::uint64_t* found) {
        const merge_source& source = merge->sources[s];
        probe_buffers& probe = probes[worker];
        const char end_byte = merge->format.end;
        bool failed = false;
        const auto goes_before = [&](std::uint64_t offset, bool* before) {
            probed_line line;
            read_status status = line_at_or_after(source, end_byte, offset, probe.line, &line);
            std::size_t key_length = 0;
            if (status == read_status::ok && line.found) status = key_of(merge->by, probe.line.bytes, line.length, probe.key, &key_length);
            if (status != read_status::ok) {
                // Taken at once, before another call on this thread can change the error number.
                failed_error = platform::last_error_number();
                failure = status;
                failed_source = s;
                failed = true;
                return false;
            }
            // Past the last line's start there is nothing left to go before the splitter, so the
            // search turns back to smaller offsets.
            if (!line.found) {
                *before = false;
                return true;
            }
            const int verdict = order::compare_keyed_lines(merge->by, probe.key.bytes, key_length, probe.line.bytes,
                                                           static_cast<std::size_t>(line.length), splitter.key,
                                                           splitter.key_length, splitter.line,
                                                           static_cast<std::size_t>(splitter.line_length));
            *before = order::goes_before_splitter(verdict, order::sequence_place{s, line.start}, splitter.place, rule);
            return true;
        };
        std::uint64_t offset = 0;
        // The range includes source.end itself, where no line is found, so an offset that does not
        // go before exists even if every line does.
        if (!order::first_not_before(source.begin, source.end + 1, goes_before, &offset) || failed) return false;
        probed_line line;
        // The offset found is mostly inside a line. With lines at 0, 10 and 25 and the first two
        // before the splitter, the search gives 11, and this probe turns it into 25. If all three
        // go before, it gives 26, finds no line, and the bound is the source's end.
        const read_status status = line_at_or_after(source, end_byte, offset, probe.line, &line);
        if (status != read_status::ok) {
            failed_error = platform::last_error_number();
            failure = status;
            failed_source = s;
            return false;
        }
        *found = line.found ? line.start : source.end;
        return true;
    }
};

// Call with a failed status only. A want of memory belongs to no input, so failed_input and error
// are left alone for it.
input_merge_result as_result(input_merge& merge, read_status status, std::size_t source, int error) {
    if (status == read_status::memory_failed) return input_merge_result::memory_failed;
    merge.failed_input = merge.sources[source].input;
    merge.error = error;
    return input_merge_result::read_failed;
}

}  // namespace

input_merge_result cut_into_slices(input_merge& merge, bool fitting_blocks) {
    // Bounds from an earlier cut are freed first, so the function may be called again on the same
    // merge, and an early return leaves a valid single slice.
    std::free(merge.bounds);
    merge.bounds = nullptr;
    merge.slices = 1;
    merge.fine_slices = fitting_blocks;
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < merge.count; ++r) total += merge.sources[r].end - merge.sources[r].begin;
    const unsigned threads = std::min(merge.threads, platform::worker_count(*merge.workers));
    // Slices whose output fits a worker's block: where their places in the output are not known
    // ahead (a stream, or -u), a worker then gathers a whole slice before it waits for its turn.
    std::uint64_t slices = std::uint64_t{threads} * platform::units_per_thread;
    // For 100 MiB of input this asks for 200 slices, unless the thread count already gives more.
    if (fitting_blocks) slices = std::max(slices, std::min(total / slice_bytes, most_slices));
    slices = std::min(slices, total / least_slice_bytes);
    // Two slices or more imply at least 128 KiB of input, so total is not zero where it divides
    // below.
    if (threads < 2 || slices < 2 || merge.count == 0) return input_merge_result::ok;

    // 200 slices want 1600 samples; 2000 would want 16000 and are held to 8192. The outer max
    // keeps at least two per slice whatever the cap.
    const std::uint64_t wanted = std::max(std::min(slices * samples_per_slice, most_samples_wanted), 2 * slices);
    std::size_t most_samples = 0;
    for (std::size_t r = 0; r < merge.count; ++r) {
        const std::uint64_t size = merge.sources[r].end - merge.sources[r].begin;
        // The same formula as for taken below, so the samples cannot outrun the array. The added
        // one covers the rounding down and gives even a tiny source a sample: a quarter of the
        // input with 1600 wanted gets 401.
        most_samples += static_cast<std::size_t>(wanted * size / total + 1);
    }
    auto* samples = new (std::nothrow) line_sample[most_samples];
    // One for each worker of the pool, not just for the threads used, as find_bound picks its
    // buffers by worker number.
    auto* probes = new (std::nothrow) probe_buffers[platform::worker_count(*merge.workers)];
    auto* bounds = static_cast<std::uint64_t*>(std::calloc((slices + 1) * merge.count, sizeof(std::uint64_t)));
    input_merge_result result = input_merge_result::memory_failed;
    std::size_t sampled = 0;
    if (samples != nullptr && probes != nullptr && bounds != nullptr) {
        result = input_merge_result::ok;
        for (std::size_t r = 0; result == input_merge_result::ok && r < merge.count; ++r) {
            const merge_source& source = merge.sources[r];
            const std::uint64_t size = source.end - source.begin;
            const std::uint64_t taken = wanted * size / total + 1;
            std::uint64_t last_start = UINT64_MAX;
            probe_buffers& probe = probes[0];
            for (std::uint64_t k = 0; k < taken; ++k) {
                probed_line line;
                line_sample& sample = samples[sampled];
                read_status status = line_at_or_after(source, merge.format.end, source.begin + size * k / taken,
                                                      probe.line, &line);
                // Several offsets can fall in one long line and lead to the same next line, which
                // is sampled once. Starts only grow with k, so comparing with the last one is
                // enough, and UINT64_MAX matches no line before the first.
                if (status == read_status::ok && line.found && line.start != last_start) {
                    std::size_t key_length = 0;
                    status = key_of(merge.by, probe.line.bytes, line.length, probe.key, &key_length);
                    if (status == read_status::ok) {
                        sample.key = copy_of(probe.key.bytes, key_length);
                        sample.line = copy_of(probe.line.bytes, line.length);
                        if (sample.key == nullptr || sample.line == nullptr) status = read_status::memory_failed;
                    }
                    sample.key_length = key_length;
                    sample.line_length = line.length;
                    sample.place = order::sequence_place{r, line.start};
                    last_start = line.start;
                    // Counted only once both copies exist; a half-made sample stays beyond the
                    // count, out of the search's sight.
                    if (status == read_status::ok) ++sampled;
                }
                if (status != read_status::ok) {
                    result = as_result(merge, status, r, platform::last_error_number());
                    break;
                }
            }
        }
    }
    if (result == input_merge_result::ok) {
        for (std::size_t r = 0; r < merge.count; ++r) {
            // The outer edges are the sources' own, so that the slices together cover every byte;
            // the search supplies the rows between.
            bounds[r] = merge.sources[r].begin;
            bounds[slices * merge.count + r] = merge.sources[r].end;
        }
        source_search search{&merge, probes,
                             merge.drop_equal_lines ? order::equal_keys::in_one_slice : order::equal_keys::in_sequence_order};
        if (!order::cut_at_splitters(search, samples, sampled, static_cast<std::size_t>(slices), merge.count, bounds,
                                     *merge.workers, threads)) {
            result = as_result(merge, search.failure, search.failed_source, search.failed_error);
        }
    }
    if (samples != nullptr) {
        // Runs over the whole array and not just the counted samples, to free the copies of one
        // that failed half way. Untouched entries hold null, which free ignores.
        for (std::size_t k = 0; k < most_samples; ++k) {
            std::free(samples[k].key);
            std::free(samples[k].line);
        }
    }
    if (probes != nullptr) {
        for (unsigned w = 0; w < platform::worker_count(*merge.workers); ++w) {
            free_buffer(probes[w].line);
            free_buffer(probes[w].key);
        }
    }
    delete[] samples;
    delete[] probes;
    if (result == input_merge_result::ok) {
        merge.slices = static_cast<std::size_t>(slices);
        merge.bounds = bounds;
    } else {
        std::free(bounds);
    }
    return result;
}

}  // namespace external
