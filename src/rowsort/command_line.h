// Reads a rowsort command line, spelt as GNU sort spells it, into sort_options. Reports failure
// by result, with the one-line message (without the "rowsort: " prefix) that the caller prints.
#pragma once

#include <string>
#include <vector>

#include "rowsort/sort_options.h"

namespace rowsort {

// False when the command line is not one rowsort takes: *message says why, as one line.
// `posixly_correct`: options end at the first file name (POSIXLY_CORRECT is set).
bool read_sort_command_line(int argc, const char* const* argv, bool posixly_correct, sort_options* options,
                            std::string* message);

// All that GNU sort writes and returns for a command line it refuses, for a caller that answers
// the same way: "rowsort: " + message, then "rowsort: " + each further message, then `listing` as
// it is, then, when `suggests_help`, "Try 'rowsort --help' for more information."; the exit
// status is `exit_status` (1 for a word --check= or --sort= does not take, 2 otherwise).
struct command_line_refusal {
    std::string message;
    std::vector<std::string> further_messages;
    std::string listing;  // the words an option takes, one line each, each line ending in '\n'
    bool suggests_help = false;
    int exit_status = 2;
};

// As above, with the whole refusal.
bool read_sort_command_line(int argc, const char* const* argv, bool posixly_correct, sort_options* options,
                            command_line_refusal* refusal);

// The text --help prints.
const char* help_text();

}  // namespace rowsort
