// The live progress line: when standard error is a terminal and the run has gone on for more than
// about a second, one line there is redrawn a few times a second with the step, the share done,
// the pace and the time left. It is erased before any other line is printed and at the end, and
// never drawn when standard error is not a terminal, so logs and pipes see nothing of it.
#pragma once

#include <cstdint>

namespace run {

// Starts the display (a thread that redraws the line), if standard error is a terminal.
void start_progress_display();

// The step now running, `total` its units (`in_lines` tells lines from bytes); erases the line
// first, as a step begins with its progress text.
void enter_step(const char* name, std::uint64_t total, bool in_lines);

// Takes the line off the terminal so that a message can be printed in its place.
void erase_progress_line();

// Stops the display and erases the line.
void stop_progress_display();

}  // namespace run
