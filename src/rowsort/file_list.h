// The names of the inputs as --files0-from gives them: read from a file (or standard input),
// each ended by a NUL byte (the last one may lack it), and checked as GNU sort checks them
// before any input is opened. Reports failure by result, with GNU sort's one-line message
// (without the "rowsort: " prefix) for the caller to print; a list too long for memory (one
// without end, such as /dev/zero) is a result of its own, for which GNU sort prints its bare
// "memory exhausted".
#pragma once

#include <string>
#include <vector>

namespace rowsort {

enum class file_list_result { read, refused, memory_exhausted };

// Reads the names in `source` ("-": standard input) into `names`, in order. `refused`, with
// *message, when `source` cannot be opened or read, holds nothing, or holds a name that is empty
// or is "-" (the first such fault in the list is the one named); `memory_exhausted` when the list
// or its names do not fit in memory.
file_list_result read_file_list(const std::string& source, std::vector<std::string>* names, std::string* message);

}  // namespace rowsort
