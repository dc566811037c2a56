#include "external/input_merge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "external/input_cursor.h"
#include "external/input_merge_pass.h"
#include "external/input_split.h"
#include "platform/file_replacement.h"
#include "platform/temporary_files.h"

namespace external {

namespace {

// The block an input is copied through into the merge's own file.
constexpr std::uint64_t copy_block_bytes = std::uint64_t{1} << 20;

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

// Copies input `input`, open as `from` (a regular file read at offsets from 0), into the merge's
// own file: its source becomes that region.
input_merge_result copy_into_storage(input_merge& merge, platform::file from, std::size_t input, merge_source* source) {
    input_merge_result result = have_storage(merge);
    if (result != input_merge_result::ok) return result;
    char* block = static_cast<char*>(std::malloc(static_cast<std::size_t>(copy_block_bytes)));
    if (block == nullptr) return input_merge_result::memory_failed;
    const std::uint64_t begin = merge.storage_end;
    std::uint64_t copied = 0;
    char last = merge.format.end;
    for (;;) {
        std::uint64_t got = 0;
        if (!platform::read_at(from, block, copy_block_bytes, copied, &got)) {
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

// A stream's source: read from where it stands to its end.
void take_stream(platform::file file, std::size_t input, merge_source* source) {
    source->file = file;
    source->input = input;
    source->begin = 0;
    source->end = stream_size;
    source->stream = true;
}

// A source with no lines.
void take_empty(std::size_t input, merge_source* source) {
    source->own_storage = true;
    source->input = input;
}

input_merge_result open_sources(input_merge& merge) {
    // Only as many inputs as the fan-in stay open; the others are opened again by name with their
    // group. A FIFO is opened only then: opened and closed meanwhile, it would lose its writer.
    const bool keep_open = merge.input_count <= merge.fan_in;
    bool standard_input_read = false;
    for (std::size_t i = 0; i < merge.input_count; ++i) {
        merge_source& source = merge.sources[merge.count];
        const char* name = merge.names[i];
        ++merge.count;
        if (std::strcmp(name, "-") == 0) {
            // The first "-" reads standard input to its end, where any later one finds it.
            if (standard_input_read) {
                take_empty(i, &source);
            } else {
                take_stream(platform::file{0}, i, &source);
                source.standard_input = true;
            }
            standard_input_read = true;
            continue;
        }
        platform::name_facts facts;
        if (!keep_open && platform::look_up_name(name, &facts) && facts.kind == platform::name_kind::other) {
            take_stream(platform::file{}, i, &source);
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
        if (kind == platform::input_kind::stream) {
            take_stream(keep_open ? file : platform::file{}, i, &source);
            if (!keep_open) platform::close_file(file);
        } else if (is_output) {
            // The output may replace this file before the merge reads it: the merge reads a copy.
            result = copy_into_storage(merge, file, i, &source);
            platform::close_file(file);
        } else {
            result = take_regular(merge, file, i, &source);
            if (result != input_merge_result::ok || !keep_open) {
                platform::close_file(file);
                source.file = platform::file{};
            }
        }
        if (result != input_merge_result::ok) return result;
    }
    return input_merge_result::ok;
}

input_merge_result open_source(input_merge& merge, merge_source& source) {
    if (source.file.descriptor >= 0 || source.own_storage) return input_merge_result::ok;
    platform::input_kind kind{};
    int error = 0;
    if (!platform::open_input_reporting(merge.names[source.input], &source.file, &kind, &error)) {
        source.file = platform::file{};
        return fail_with(merge, input_merge_result::open_failed, source.input, error);
    }
    return input_merge_result::ok;
}

void close_source(merge_source& source) {
    if (source.own_storage || source.standard_input || source.file.descriptor < 0) return;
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
    if (result != input_merge_result::ok) return result;
    // Streams read by the passes are regions of the merge's own file by now.
    for (std::size_t r = 0; r < merge.count; ++r) merge.streaming = merge.streaming || merge.sources[r].stream;
    if (merge.streaming) {
        merge.output_size = 0;
        return input_merge_result::ok;
    }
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

// Every input merged whole on one thread, in GNU sort's interleaving, into `into`; the bytes
// written in *bytes.
input_merge_result merge_on_one_thread(input_merge& merge, platform::file into, bool at_offsets, std::uint64_t* bytes) {
    std::uint64_t* bounds = static_cast<std::uint64_t*>(std::calloc(2 * merge.count, sizeof(std::uint64_t)));
    if (bounds == nullptr) return input_merge_result::memory_failed;
    for (std::size_t r = 0; r < merge.count; ++r) {
        bounds[r] = merge.sources[r].begin;
        bounds[merge.count + r] = merge.sources[r].end;
    }
    const pass_outcome outcome = run_pass(merge, merge.sources, merge.count, 1, bounds, 1, false, &into, at_offsets, 0);
    std::free(bounds);
    *bytes = outcome.bytes;
    return as_merge_result(merge, outcome, merge.sources);
}

// The one merge of inputs among which a stream is left: on one thread, written as it goes.
input_merge_result merge_streams(input_merge& merge, platform::file into, bool at_offsets) {
    if (merge.written) return input_merge_result::already_written;
    merge.written = true;
    return merge_on_one_thread(merge, into, at_offsets, &merge.output_size);
}

input_merge_result merge_into(input_merge& merge, platform::file into, bool at_offsets) {
    if (merge.count == 0) return input_merge_result::ok;
    if (merge.streaming) return merge_streams(merge, into, at_offsets);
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
    std::uint64_t written = 0;
    return merge_on_one_thread(merge, into, at_offsets, &written);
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
