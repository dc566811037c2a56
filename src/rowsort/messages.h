// How rowsort speaks: one line on standard error, "rowsort: " and GNU sort's words, and GNU
// sort's status for a failure; inputs named as GNU sort names them. Nothing else here prints.
#pragma once

#include <string>

namespace rowsort {

// GNU sort's status for any failure.
inline constexpr int failure_status = 2;

// Writes "rowsort: ", the message and a line end on standard error; failure_status.
__attribute__((format(printf, 1, 2))) int fail(const char* format, ...);

// The name an error message gives an input, as GNU sort shows it: quoted as a shell would read it
// back where it holds a blank or a byte a shell reads otherwise ("-" for standard input).
std::string shown_name(const std::string& name);

}  // namespace rowsort
