// Checking that an input is in order (rowsort -c, -C): each line compared with the one before it
// by the front end's rule, as the lines stream past, until the first out of order or the end.
// Nothing is held but the line being read and the one before it: each thread reads through one
// small buffer of its own, grown only for a longer line, and no line table is made. A regular file
// of known size is checked from its start on the caller's thread alone up to a head of a few
// megabytes, so that an early disorder wakes no other thread; a larger one's rest is cut into
// ranges of a few megabytes, a few for each thread, taken in file order. A range owns the lines
// that start in it; its first is compared with the line before it, found by reading back from the
// range's start. The earliest range to find a disorder (or to fail) decides, the ranges before it
// read whole and their lines counted to number it; the ranges after it stop. Anything else
// (standard input, a pipe, a FIFO, a file whose size reads as 0) is read on one thread to its
// end. The input is read as it stands, never locked, and left open: it is the caller's. Reports
// failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lines/input.h"
#include "order/line_order.h"
#include "platform/workers.h"

namespace pipeline {

// True when `later` may not follow `earlier` (each given with its key).
using neighbour_verdict = bool (*)(const void* context, const char* earlier_key, std::size_t earlier_key_length,
                                   const char* earlier, std::size_t earlier_length, const char* later_key,
                                   std::size_t later_key_length, const char* later, std::size_t later_length);

// How a check compares neighbours: each line keyed once by `key` (null: a line is its own key),
// then judged against the line before it by `out_of_order`, both given `context`.
struct neighbour_rule {
    order::line_key_maker key = nullptr;
    neighbour_verdict out_of_order = nullptr;
    const void* context = nullptr;
};

enum class check_result {
    in_order,
    disorder,       // a line out of order was found
    read_failed,    // reading the input failed (error)
    memory_failed,  // a line, or its key, too long for the memory at hand
};

struct check_outcome {
    check_result result = check_result::in_order;
    std::uint64_t line_number = 0;  // disorder: the first line out of order, from 1
    const char* line = nullptr;     // disorder: its text (without its end byte)
    std::size_t length = 0;
    int error = 0;                  // read_failed: the error number (0 where none is known)
    char* held = nullptr;           // the memory the line lies in, release_check's to free
};

// Checks the order of the lines of `in`, which end at `line_end` (the last perhaps at the input's
// end instead), under `rule`, on `workers` where the input is a large regular file.
check_result check_input(const lines::input& in, char line_end, const neighbour_rule& rule,
                         platform::worker_pool& workers, check_outcome* outcome);

// Frees what an outcome holds.
void release_check(check_outcome& outcome);

}  // namespace pipeline
