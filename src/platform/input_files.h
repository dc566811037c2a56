// Inputs of every kind rowsift can read to their end: regular files, FIFOs, pipes and terminals.
// Opening never waits on anything but a named FIFO's writer (as any reader of a FIFO does); what
// cannot be read as a stream of lines (a folder, a socket) is refused at the open. An open input
// can be told by its device and inode after it is closed, so that a file met again under another
// name (the output) is known for one of the inputs. Every call reports failure by its result;
// nothing prints.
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

// The same, with the reason for a refusal in *error: the errno of the failed call, EISDIR for a
// folder, ENODEV for anything else opened that is no stream of lines, EBADF for a closed standard
// descriptor, ENOENT for a null or empty name or a name that changed while it was opened.
bool open_input_reporting(const char* name, file* opened, input_kind* kind, int* error);

// True when `name` may be opened for reading by the user the process acts for (its effective
// ids); otherwise false with the errno in *error. Only looks: nothing is opened, so a FIFO is
// not waited on.
bool may_read_name(const char* name, int* error);

// Where a file lives: its device and inode, the same for every name and descriptor it has.
struct inode_place {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;  // false until found
};

// The place of an open file; false (and `known` left false) when it cannot be learned.
bool find_inode_place(file opened, inode_place* place);

// True when both places are known and are the same file's.
bool same_inode_place(const inode_place& first, const inode_place& second);

// The place of the file `name` leads to, following symbolic links; false (and `known` left
// false) when it leads to none or cannot be looked up.
bool find_name_place(const char* name, inode_place* place);

// What tells that a file's content may have changed since it was opened: its size and the time
// of its last change of content, to the nanosecond.
struct file_stamp {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

// The stamp of an open file; false when it cannot be learned.
bool find_file_stamp(file opened, file_stamp* stamp);

inline bool same_stamp(const file_stamp& first, const file_stamp& second) {
    return first.size == second.size && first.modified_seconds == second.modified_seconds &&
           first.modified_nanoseconds == second.modified_nanoseconds;
}

// Widens a pipe that is read from to the most an unprivileged process may give it.
void widen_pipe(file opened);

}  // namespace platform
