// Several inputs read as one stream: a thread of its own copies each in turn into a pipe, ending
// an input's last line where it lacks its line end, and the reader takes the pipe's read end like
// any other stream. Each input is opened only when the copying reaches it and closed once it has
// been read whole, so that however many inputs a command names, the stream holds three
// descriptors at most (the pipe's two ends and the input being copied). For a command that sorts
// several files together. Reports failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <string>

#include "platform/input_files.h"
#include "platform/platform.h"

namespace platform {

struct joined_inputs {
    file read_end;
    void* state = nullptr;  // the copying thread's own
};

// Where the copying stopped short of the end of its inputs.
enum class joined_fault { none, not_opened, not_read };

struct joined_failure {
    joined_fault fault = joined_fault::none;
    std::size_t input = 0;  // the index of the input that failed
    int error = 0;          // its errno (open_input_reporting's for one not opened)
};

// Starts copying the `count` inputs `names` gives (all the caller's, to stay in place until
// finish_joining) into a new pipe, `line_end` closing a last line that has none. "-" is standard
// input, read where it stands and left open, so that a second "-" finds it at its end. As each
// input is opened its place is put in places[i] (count entries, the caller's), for the caller to
// read after finish_joining; an input never opened keeps the place it had. False, with the errno
// in *error, when no pipe, thread or memory can be had.
bool start_joining(const std::string* names, std::size_t count, char line_end, inode_place* places,
                   joined_inputs* joined, int* error);

// Closes the read end and waits for the copying to end (an input it is still waiting on, a FIFO
// without a writer or a terminal, is still waited for). True when every input was read whole;
// otherwise *failure says which input could not be opened or read, and why.
bool finish_joining(joined_inputs& joined, joined_failure* failure);

}  // namespace platform
