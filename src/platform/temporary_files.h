// Temporary files for data that does not fit in memory: files with no name, so that none
// outlives the process however it ends, and giving back the space of what is done with.
// Every call reports failure by its result; nothing prints.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Creates an empty file in `folder`, open for reading and writing, that no name leads to: made
// without one where the file system can, else under a fresh hidden name that is removed at once. Readable by the owner alone; not inherited by child processes. Fails for a
// null or empty folder, one that is missing or may not be written, and a file system that takes
// no new file.
bool create_unnamed_file(const char* folder, file* created);

// Gives back the blocks of [offset, offset + size) of a regular file, which then reads as zeros,
// keeping its size. False where the file system cannot, which only costs space.
bool release_range(file opened, std::uint64_t offset, std::uint64_t size);

}  // namespace platform
