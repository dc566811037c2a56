// The run driver: one whole run of rowsift, from the clock reading to the timing report.
// Takes the argument vector; prints every progress line, warning and failure message to standard
// output, and returns the exit status: 0 after a successful run or the bare usage text, 1 after
// any failure.
#pragma once

namespace run {

int run_rowsift(int argc, const char* const* argv);

// For a run that ended for want of memory where it could not say so itself: prints the run's
// message for it where the run's messages go, and returns the failure status.
int report_memory_exhausted();

}  // namespace run
