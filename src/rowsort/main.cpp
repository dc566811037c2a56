#include <cstdio>
#include <exception>
#include <new>

#include "rowsort/run.h"

// The run reports a lack of memory by its result wherever it grows something by the input; should
// a standard container still throw, the run ends as GNU sort ends for want of memory.
int main(int argc, char** argv) {
    try {
        return rowsort::run_rowsort(argc, argv);
    } catch (const std::exception&) {
        std::fputs("rowsort: memory exhausted\n", stderr);
        return 2;
    }
}
