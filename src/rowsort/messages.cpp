/*
 * Prints a failure to standard error in pieces; input names get their quoting from option_values.
 */
#include "rowsort/messages.h"

#include <cstdarg>
#include <cstdio>

#include "rowsort/option_values.h"

namespace rowsort {

int fail(const char* format, ...) {
    std::fputs("rowsort: ", stderr);
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    // A format ending in its own newline would leave a blank line.
    std::fputc('\n', stderr);
    return failure_status;
}

std::string shown_name(const std::string& name) { return option_values::quoted_where_needed(name); }

}  // namespace rowsort
