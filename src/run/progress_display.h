// The live progress line: when standard error is a terminal and the run has gone on for more than
// about a second, one line there is redrawn a few times a second with the step, the share done
// (or, for a step of unknown size, the amount so far), the pace and the time left. The run's own
// lines are printed through it, so that none lands inside the line; it is erased at the end, and
// never drawn when standard error is not a terminal, so logs and pipes see nothing of it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace run {

// Starts the display (a thread that redraws the line), if standard error is a terminal.
void start_progress_display();

// The step now running, `total` its units (`in_lines` tells lines from bytes); erases the line
// first, as a step begins with its progress text.
void enter_step(const char* name, std::uint64_t total, bool in_lines);

// Prints `format` with `arguments` (as vfprintf does) to `stream` and flushes it, after taking the
// line off the terminal; no redraw comes between the two, nor before the text has left the stream.
__attribute__((format(printf, 2, 0))) void print_above_progress(std::FILE* stream, const char* format,
                                                                std::va_list arguments);

// Stops the display and erases the line.
void stop_progress_display();

}  // namespace run
