// Where the sorted runs go, and the files that hold them. The folder is $TMPDIR when that is set
// and not empty, else the output file's real folder (the current folder when the output is a pipe
// or a device): never /tmp unasked, which is often held in memory. Each file has no name from the
// start, so none is left behind however the process ends. Reports failure by result; nothing
// prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace external {

struct temporary_folder {
    char path[platform::longest_path] = {};
};

enum class folder_choice { chosen, output_unusable, too_long };

// Picks the folder from the value of TMPDIR (null or empty when unset) and the output name as
// given. output_unusable: TMPDIR is unset and the output name leads to no folder a file could be
// made in (no name, a missing folder, a name ending in "/"), which the output itself would also
// refuse; too_long: TMPDIR's value does not fit.
folder_choice choose_folder(const char* tmpdir_value, const char* output_name, temporary_folder* chosen);

// Runs are spread over this many files in stripes of this size (platform/striped_files.h): every
// worker writes runs at once, and the kernel writes one file one call at a time. 15 threads
// writing 2 GiB took 0.75 to 1.15 s into one file, 0.21 s into four and 0.15 s into eight. A
// stripe is as large as a worker's output block, so that most writes go into one part.
inline constexpr unsigned storage_stripes = 8;
inline constexpr std::uint64_t storage_stripe_bytes = std::uint64_t{4} << 20;

// A new unnamed file in the folder, for reading and writing, in stripes.
bool create_storage(const temporary_folder& folder, platform::file* created);

// True when the folder's file system has at least `bytes` free; also when its free space cannot be
// learned, so that the writes themselves tell.
bool has_room(const temporary_folder& folder, std::uint64_t bytes);

}  // namespace external
