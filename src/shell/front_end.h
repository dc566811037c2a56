// What both front ends do around the run their command line asks for, written once: the
// process's first steps (standard descriptors, SIGPIPE), the setting up of the run (the
// allocator, the open-file limit, the workers, the temporary folder), putting the sorted content
// under its name, what a failure was (in one set of words-free kinds, with the error number and
// the names a message needs), and the end of the run (what it holds released, the one rule for a
// reader that has gone). Each front end keeps its command line, its words and its statuses.
// Nothing here prints.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lines/input.h"
#include "output/replacement.h"
#include "pipeline/sort_input.h"
#include "pipeline/sorted_content.h"
#include "platform/platform.h"
#include "platform/workers.h"

namespace shell {

// The process's first steps, before its command line is read: descriptors 0, 1 and 2 open (a
// file opened later never takes one), and a write into a pipe whose reader has gone a failure
// rather than the end (how SIGPIPE was set at start is noted for end_run).
void begin_process();

// The run's set-up once its command line is read: the allocator kept within an address-space
// limit, the open-file limit raised as far as it goes (the runs' storage spreads over files), and
// as many workers as the budget gives room for, at most `most_cpus` (0: every usable CPU).
void start_run(platform::worker_pool& workers, std::uint64_t budget, unsigned most_cpus);

// The memory room a run's budget comes from, for the inputs `input_names` ("-": standard input):
// platform::memory_room_left(), but where every input is a regular file or a pipe on standard
// input that its writers have finished (reached as "-" or by a name such as /dev/stdin), and
// together they hold less than small_input_bytes, with no address-space or data-size limit set, a
// fixed small_input_room, without reading the cgroup's and the kernel's figures: that took a
// fifth of a two-line sort's time, and any machine has room for such a run (a cgroup counts only
// the memory touched, which such an input keeps small). A pipe still being written counts as
// large, and so does an input that cannot be looked up: it is refused later, where the front
// end's order says.
inline constexpr std::uint64_t small_input_bytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t small_input_room = std::uint64_t{256} << 20;
std::uint64_t memory_room_for(std::span<const char* const> input_names);

// The temporary folder: `given` when the command line gave one (null: it gave none), else TMPDIR's
// value; `fallback` (which may be null: beside the output) where that is empty or unset.
const char* temporary_folder(const char* given, const char* fallback);

// What a run ended on, for its front end to put in its own words.
enum class failure {
    none,
    input_unreadable,      // reading the input failed (error)
    no_memory_to_start,    // not even the least chunk could be had: nothing was read
    memory,                // memory ran out on the way
    output_unusable,       // the output's name leads to no folder (nothing was written)
    no_space,              // the temporary folder has no room for the runs
    storage_not_created,   // no temporary file could be made (error)
    storage_write,         // writing a temporary file failed (error, where known)
    storage_read,          // reading one back failed
    storage_damaged,       // one read back was not what was written
    output_not_opened,     // the output cannot be opened or created (error)
    no_room_for_copy,      // the input cannot be kept whole while it is replaced: no room
    no_copy_possible,      // nor a copy beside it
    output_write,          // writing the output failed (error)
    reader_gone,           // the output's reader has gone
};

struct run_failure {
    failure what = failure::none;
    int error = 0;            // the error number, where one is known
    const char* folder = "";  // the temporary folder, for the storage failures
};

// The failure a sort ended on; `fallback_folder` names the temporary folder where none was
// chosen yet.
run_failure failure_of(pipeline::sort_result result, const pipeline::sorted_input& sorted,
                       const char* fallback_folder);

// The failure saving ended on: a failed write of merged runs is the runs' read, memory or write
// failure that stopped the last merge.
run_failure failure_of(output::put_result result, const output::destination& destination,
                       const pipeline::sorted_input& sorted);

// Puts the sorted content under `name`: the destination opened (for `input`, the file the content
// came from, which is kept whole while it is replaced), `before_writing` called once it is (for a
// progress line; may be null), the content written and committed. The destination (given as made)
// tells of a copy left beside the output. A null name is a name that leads nowhere.
output::put_result save_sorted(const char* name, platform::file input, pipeline::sorted_input& sorted,
                               output::destination* destination, void (*before_writing)(const pipeline::sorted_input&));

// Puts the sorted content on descriptor 1 as it stands, with no name looked up (see
// output::open_standard_output): for a run given no output name.
output::put_result save_sorted_to_standard_output(pipeline::sorted_input& sorted, output::destination* destination);

// The end of the run: the sorted content released, then `input` closed (when given), then the
// workers. When the run's output lost its reader: a process started with SIGPIPE at its default
// ends here, by that signal, quietly; one started with it ignored returns true, and its front end
// reports the failed write.
bool end_run(pipeline::sorted_input& sorted, lines::input* input, platform::worker_pool& workers, bool reader_gone);

}  // namespace shell
