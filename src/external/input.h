// The input as the external sort and the stream path read it: in sequence, a piece at a time, to
// its end. A regular file with a size is read at offsets, in parallel slices, and never past the
// size it had when opened (as the in-memory path reads it); anything else that has lines to give
// (a FIFO, a pipe, a terminal, a regular file whose size reads as 0, such as those in /proc) is
// read as a stream until it ends. Reports failure by result; nothing prints.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace external {

struct input {
    platform::file file;
    bool sized = false;       // a regular file of known, non-zero size, read at offsets
    std::uint64_t size = 0;   // sized: the size it had when opened
    std::uint64_t offset = 0; // bytes delivered so far
    bool ended = false;       // the last read came back short: nothing more will come
};

enum class open_result { ok, open_failed, size_failed };

// Opens `name` for reading to its end (see platform/input_files.h for what opens and what
// waits). A folder or a socket is open_failed.
open_result open_input(const char* name, input* opened);

// Reads up to `want` bytes into `into`, in parallel slices on the pool's threads for a large read
// of a sized file. `*got` falls short of `want` only at the end, which sets `ended`. Fails on a
// read error.
bool read_input(input& in, char* into, std::uint64_t want, std::uint64_t* got, platform::worker_pool& workers);

void close_input(input& in);

}  // namespace external
