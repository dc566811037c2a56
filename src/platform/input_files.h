// Inputs of every kind rowsift can read to their end: regular files, FIFOs, pipes and terminals.
// Opening never waits on anything but a named FIFO's writer (as any reader of a FIFO does); what
// cannot be read as a stream of lines (a folder, a socket) is refused at the open. Every call
// reports failure by its result; nothing prints.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

enum class input_kind {
    regular,  // a regular file: its size is known and it can be read at offsets
    stream,   // a FIFO, a pipe or a character device: read in sequence until it ends
};

// Opens `name` read-only for reading to its end. A regular file and a character device open at
// once; a named FIFO waits for a writer, like any reader of one (a stop signal still ends the
// wait); a pipe reached through /dev/stdin or /proc/self/fd/N opens at once. Fails for a missing
// or unreadable name, a null or empty name, a folder, a socket, a closed standard descriptor (see
// standard_streams.h), and a name that changed from one kind of file to another while it was
// opened. A pipe is widened (widen_pipe).
bool open_any_input(const char* name, file* opened, input_kind* kind);

// Widens a pipe that is read from to the most an unprivileged process may give it.
void widen_pipe(file opened);

}  // namespace platform
