#include <exception>

#include "run/run.h"

// The run reports a lack of memory by its result wherever it grows something by the input; should
// a standard container still throw, the run ends with its message for want of memory.
int main(int argc, char** argv) {
    try {
        return run::run_rowsift(argc, argv);
    } catch (const std::exception&) {
        return run::report_memory_exhausted();
    }
}
