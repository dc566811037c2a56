#include "rowsort/command_line.h"

namespace rowsort {

bool read_sort_command_line(int, const char* const*, bool, sort_options*, std::string* message) {
    *message = "not yet";
    return false;
}

const char* help_text() { return ""; }

}  // namespace rowsort
