// rowsort's --debug, as GNU sort gives it: warnings about the options, then each sorted line
// with, under it, a line marking each key's part of it (underscores, or "^ no match for key"
// where the key reads nothing) and one marking the whole line for the last-resort comparison
// when there is one, lined up by the columns the locale's characters take. The order of the lines is the sort's own; this only shows it.
// Nothing here prints but write_annotated, into the file it is given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pipeline/sort_input.h"
#include "platform/platform.h"
#include "rowsort/sort_options.h"

namespace rowsort {

// The warnings, each without the program's prefix, in the order GNU sort gives them.
std::vector<std::string> debug_warnings(const sort_options& options);

// Appends to `out` the annotated form of one line (no line end): the line, its tabs shown as
// '>', then its marks, every one ending with '\n' (also under -z).
void annotate_line(const char* line, std::size_t length, const sort_options& options, std::string* out);

enum class annotated_result {
    written,
    write_failed,            // into `into`; *error tells why
    reader_gone,             // `into` is a pipe nobody reads any more
    no_temporary_file,       // none could be made in the runs' folder (*error tells why)
    temporary_write_failed,  // merging the runs into it failed to write
    temporary_unreadable,    // reading the runs or that file back failed
    temporary_damaged,       // the runs came back other than they were written
    memory_failed,           // the merge could not get its memory, or a line's marks did not fit
};

// Writes the sorted content, each line annotated, into `into` in sequence. Merged runs are first
// merged into an unnamed file in their own folder and read back from there.
annotated_result write_annotated(pipeline::sorted_input& sorted, const sort_options& options, platform::file into,
                                 int* error);

}  // namespace rowsort
