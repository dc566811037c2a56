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

// Where the traditional "+POS1 [-POS2]" keys are read as keys rather than as file names, as GNU
// sort decides it from the POSIX version the environment asks for: everywhere under POSIX 1992
// and 2008 (the default); under POSIX 2001 only as a pair with its -POS2, and not at all when
// POSIXLY_CORRECT is set too.
enum class obsolete_keys { taken, only_with_end, not_taken };

// `posix2_version`: the value of _POSIX2_VERSION, or null when it is unset. A value that is no
// decimal number counts as unset, as it does for GNU sort.
obsolete_keys obsolete_keys_for(const char* posix2_version, bool posixly_correct);

// As above, reading the old keys as `old_keys` says (the other forms take them everywhere).
// With --files0-from, the checks that depend on the inputs (see check_option_conflicts) are left
// to the caller, who reads the names first: GNU sort reports a fault in the list before them.
bool read_sort_command_line(int argc, const char* const* argv, bool posixly_correct, obsolete_keys old_keys,
                            sort_options* options, command_line_refusal* refusal);

// The last checks of a command line, once its inputs are known: the ordering options each key
// may not combine, and what checking a file rules out (a second input, -o). False, with the
// refusal filled in, when the options do not go together.
bool check_option_conflicts(const sort_options& options, command_line_refusal* refusal);

}  // namespace rowsort
