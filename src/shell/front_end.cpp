/*
 * Carries a run from process set-up to release, handing results back as values so that each front
 * end can word them itself. The calls follow the run: process set-up, the choice of budget room
 * and folder, the start of the workers, sorting, saving, then the end. The sorted input is the
 * state they share: sorting fills it, saving writes from it, both failure translations read
 * details out of it, and the end of the run releases it.
 */
#include "shell/front_end.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "external/budget.h"
#include "platform/file_replacement.h"
#include "platform/memory_limits.h"
#include "platform/standard_streams.h"

namespace shell {

void begin_process() {
    platform::keep_standard_descriptors_open();
    platform::ignore_broken_pipes();
}

void start_run(platform::worker_pool& workers, std::uint64_t budget, unsigned most_cpus) {
    platform::fit_allocator_to_address_limit();
    platform::allow_most_open_files();
    unsigned cpus = platform::usable_cpu_count();
    // Zero means no cap. With 8 usable CPUs, a cap of 4 gives 4, while 0 or 16 gives 8.
    if (most_cpus != 0 && most_cpus < cpus) cpus = most_cpus;
    // Helpers start with the first step that has work for them.
    platform::open_workers(workers, external::threads_for_budget(budget, cpus));
}

namespace {

// The bytes `name` will give, where that is known before it is read: a regular file's size, or
// what a finished pipe on standard input ("-", or a name for it such as /dev/stdin) holds.
bool known_input_size(const char* name, std::uint64_t* size) {
    // "-" is settled here and never looked up as a file name.
    if (std::strcmp(name, "-") == 0) return platform::finished_pipe_on_standard_input(size);
    platform::name_facts facts;
    if (!platform::look_up_name(name, &facts)) return false;
    if (facts.kind == platform::name_kind::regular) {
        *size = facts.size;
        return true;
    }
    // The name test comes first, so a device or pipe other than standard input is never credited
    // with what standard input holds.
    return facts.kind == platform::name_kind::other && platform::names_standard_input(name) &&
           platform::finished_pipe_on_standard_input(size);
}

// Whether there are inputs, each of a known size, that together hold less than small_input_bytes.
bool small_inputs(std::span<const char* const> names) {
    // Without an input name nothing is known to be small, so the room is measured.
    if (names.empty()) return false;
    std::uint64_t total = 0;
    for (const char* name : names) {
        std::uint64_t size = 0;
        if (!known_input_size(name, &size)) return false;
        // Capping each size keeps the sum from wrapping: the total is below 1 MiB before each
        // addition, so it stays below 2 MiB after it. Two files of 600 KiB reach 1200 KiB and end
        // the loop as not small.
        total += std::min(size, small_input_bytes);
        if (total >= small_input_bytes) return false;
    }
    return true;
}

}  // namespace

std::uint64_t memory_room_for(std::span<const char* const> input_names) {
    // The limit is asked about only once the inputs have proved small; a set limit sends even a
    // tiny input to the measured room.
    if (small_inputs(input_names) && !platform::mapping_limit_set()) return small_input_room;
    return platform::memory_room_left().bytes;
}

const char* temporary_folder(const char* given, const char* fallback) {
    // An empty `given` still counts as given: TMPDIR is not consulted, and the check below yields
    // `fallback`.
    const char* value = given != nullptr ? given : std::getenv("TMPDIR");
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

run_failure failure_of(pipeline::sort_result result, const pipeline::sorted_input& sorted,
                       const char* fallback_folder) {
    run_failure f;
    // The pointer borrows from `sorted` or from the caller's string, so the failure must be used
    // before `sorted` is released or its folder name changes.
    f.folder = !sorted.folder.named.empty() ? sorted.folder.named.c_str() : fallback_folder;
    switch (result) {
        case pipeline::sort_result::sorted: break;
        case pipeline::sort_result::read_failed: f.what = failure::input_unreadable; f.error = sorted.error; break;
        // Kinds that set no error here leave it at 0, meaning no number is known.
        case pipeline::sort_result::no_text_buffer: f.what = failure::no_memory_to_start; break;
        case pipeline::sort_result::memory_failed: f.what = failure::memory; break;
        case pipeline::sort_result::output_unusable: f.what = failure::output_unusable; break;
        case pipeline::sort_result::no_space: f.what = failure::no_space; break;
        case pipeline::sort_result::storage_not_created:
            f.what = failure::storage_not_created;
            f.error = sorted.error;
            break;
        case pipeline::sort_result::storage_write_failed:
            f.what = failure::storage_write;
            f.error = sorted.error;
            break;
        case pipeline::sort_result::storage_read_failed: f.what = failure::storage_read; break;
        case pipeline::sort_result::storage_damaged: f.what = failure::storage_damaged; break;
    }
    return f;
}

run_failure failure_of(output::put_result result, const output::destination& destination,
                       const pipeline::sorted_input& sorted) {
    run_failure f;
    f.folder = sorted.folder.named.c_str();
    f.error = destination.error;
    switch (result) {
        case output::put_result::opened:
        case output::put_result::written:
        // A copy left behind is no failure here; the caller learns of it from `destination`.
        case output::put_result::written_copy_left: return f;
        case output::put_result::not_opened: f.what = failure::output_not_opened; return f;
        case output::put_result::no_room_for_copy: f.what = failure::no_room_for_copy; return f;
        case output::put_result::no_copy_possible: f.what = failure::no_copy_possible; return f;
        case output::put_result::reader_gone: f.what = failure::reader_gone; return f;
        case output::put_result::failed: break;
    }
    // Only a failed put gets here. If the last merge could not read its runs, the storage is named
    // rather than the output; a merge that ended ok leaves the output's own write as the cause.
    switch (sorted.last_merge) {
        case external::merge_result::read_failed: f.what = failure::storage_read; break;
        case external::merge_result::damaged: f.what = failure::storage_damaged; break;
        case external::merge_result::memory_failed: f.what = failure::memory; break;
        case external::merge_result::ok:
        case external::merge_result::write_failed: f.what = failure::output_write; break;
    }
    return f;
}

output::put_result save_sorted(const char* name, platform::file input, pipeline::sorted_input& sorted,
                               output::destination* destination, void (*before_writing)(const pipeline::sorted_input&)) {
    output::put_result result = output::open_destination(name, input, sorted, destination);
    // A destination that did not open returns before the callback, so no saving step is announced
    // for it.
    if (result != output::put_result::opened) return result;
    if (before_writing != nullptr) before_writing(sorted);
    return output::put_in_place(*destination, sorted);
}

output::put_result save_sorted_to_standard_output(pipeline::sorted_input& sorted, output::destination* destination) {
    const output::put_result result = output::open_standard_output(destination);
    if (result != output::put_result::opened) return result;
    return output::put_in_place(*destination, sorted);
}

bool end_run(pipeline::sorted_input& sorted, lines::input* input, platform::worker_pool& workers, bool reader_gone) {
    // Everything is let go before the possible end by signal, since that call may not return.
    // Whatever is still needed from `sorted`, such as its line count or a folder name, must be
    // taken before this function is called.
    pipeline::release_sorted(sorted);
    if (input != nullptr) lines::close_input(*input);
    platform::close_workers(workers);
    if (reader_gone) platform::end_by_broken_pipe_unless_ignored();
    return reader_gone;
}

}  // namespace shell
