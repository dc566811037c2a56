// Where the sorted runs go, and the files that hold them. The folders are the ones given (every
// -T of rowsort, in order; TMPDIR's value), else the output file's real folder (the current
// folder when the output is a pipe or a device): never /tmp unasked, which is often held in
// memory. Each file has no name from the start, so none is left behind however the process ends;
// with several folders its parts are shared among them, so that every folder (every disk) takes
// its share of the data. Reports failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace external {

struct temporary_folder {
    std::vector<std::string> paths;  // every folder, in turn
    std::size_t next = 0;            // the folder the next file's first part goes into
    std::string named;               // the folder a failure names: the first, or one no file could be made in
};

enum class folder_choice { chosen, output_unusable, too_long };

// Picks the folders: `given` (the command line's or TMPDIR's; empty when none) where it names
// any, else beside the output as named. output_unusable: none is given and the output name leads
// to no folder a file could be made in (no name, a missing folder, a name ending in "/"), which
// the output itself would also refuse; too_long: a folder given is longer than a path may be.
folder_choice choose_folder(const std::vector<std::string>& given, const char* output_name, temporary_folder* chosen);

// Runs are spread over this many files in stripes of this size (platform/striped_files.h): every
// worker writes runs at once, and the kernel writes one file one call at a time. 15 threads
// writing 2 GiB took 0.75 to 1.15 s into one file, 0.21 s into four and 0.15 s into eight. A
// stripe is as large as a worker's output block, so that most writes go into one part.
inline constexpr unsigned storage_stripes = 8;
inline constexpr std::uint64_t storage_stripe_bytes = std::uint64_t{4} << 20;

// A new unnamed file in the folders, for reading and writing, in stripes: its parts go into the
// folders in turn, each file beginning with the folder after the one the last began with, so
// that more folders than a file has parts take their shares too. Where a folder takes no file,
// `named` becomes that folder.
bool create_storage(temporary_folder& folder, platform::file* created);

// True when the folders' file systems have at least `bytes` free together (each file system
// counted once however many of the folders it holds); also when a folder's free space cannot be
// learned, so that the writes themselves tell.
bool has_room(const temporary_folder& folder, std::uint64_t bytes);

}  // namespace external
