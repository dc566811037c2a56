// Several open inputs read as one stream: a thread of its own copies each in turn into a pipe,
// ending an input's last line where it lacks its line end, and the reader takes the pipe's read
// end like any other stream. For a command that sorts several files together. Reports failure
// by result; nothing prints.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform {

struct joined_inputs {
    file read_end;
    void* state = nullptr;  // the copying thread's own
};

// Starts copying `inputs` (count of them, read to their ends, left open: the caller's) into a new
// pipe, `line_end` closing a last line that has none. False when no pipe or thread can be had.
bool start_joining(const file* inputs, std::size_t count, char line_end, joined_inputs* joined);

// Closes the read end and waits for the copying to end. True when every input was read whole;
// otherwise *failed_input is the index of the first that could not be read and *error its errno.
bool finish_joining(joined_inputs& joined, std::size_t* failed_input, int* error);

}  // namespace platform
