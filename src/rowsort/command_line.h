// Reads a rowsort command line, spelt as GNU sort spells it, into sort_options. Reports failure
// by result, with the one-line message (without the "rowsort: " prefix) that the caller prints.
#pragma once

#include <string>

#include "rowsort/sort_options.h"

namespace rowsort {

// False when the command line is not one rowsort takes: *message says why, as one line.
// `posixly_correct`: options end at the first file name (POSIXLY_CORRECT is set).
bool read_sort_command_line(int argc, const char* const* argv, bool posixly_correct, sort_options* options,
                            std::string* message);

// The text --help prints.
const char* help_text();

}  // namespace rowsort
