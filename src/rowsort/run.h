// The rowsort run: a GNU sort command line read, its inputs read to their ends and sorted (or
// checked) by the one pipeline, and the lines written to standard output or to -o's file through
// output/, which may replace one of the inputs safely. Errors print one line "rowsort: ..." on
// standard error; the exit status is 0, 1 for a disorder found by -c or -C, 2 for any failure.
#pragma once

namespace rowsort {

int run_rowsort(int argc, const char* const* argv);

}  // namespace rowsort
