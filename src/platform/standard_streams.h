// The host calls for the process's standard descriptors: making sure 0, 1 and 2 are open, telling
// whether a name leads to standard output or to their terminal, writing to a closed pipe without
// dying of SIGPIPE, and ending as a pipe's writer does when its reader has gone.
// Every call reports failure by its result and never prints.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Puts a placeholder on any of descriptors 0, 1 and 2 that is closed, so that no file the run
// opens later can become one of them (and catch text meant for the terminal). The placeholder is
// one end of a pipe of the process's own: standard input reads as ended, and writes to the
// others fail. Call it first.
void keep_standard_descriptors_open();

// True when `opened`, or the file `name` leads to, is one of those placeholders: a closed
// standard descriptor reached through /dev/stdin, /dev/stdout or /proc/self/fd/N, which is no
// file to read or write.
bool is_placeholder(file opened);
bool names_placeholder(const char* name);

// True when `opened` is a pipe, socket or terminal that nobody reads any more (its reader quit,
// as `| head` does). Does not wait.
bool reader_has_gone(file opened);

// Ends the process the way a write into a pipe without a reader ends a program that does not
// ignore SIGPIPE: by that signal, quietly. For a run whose data nobody reads any more.
[[noreturn]] void end_as_by_broken_pipe();

// Makes a write to a pipe without a reader fail (EPIPE) instead of ending the process.
void ignore_broken_pipes();

// True when SIGPIPE was already ignored when the process started (before ignore_broken_pipes):
// a parent that asks for write errors instead of the signal gets them.
bool broken_pipes_ignored_at_start();

// True when `name` leads to the very file that descriptor 1 is (same device and inode), as
// /dev/stdout does, or the file a shell redirected standard output to.
bool names_standard_output(const char* name);

// True when `name` leads to a terminal that descriptor 1 or 2 is: /dev/stdout or /dev/stderr on
// a terminal, that terminal's own name (/dev/pts/3), or /dev/tty when that terminal is the
// process's controlling one. What is written to `name` then shows among the run's own lines.
bool names_standard_terminal(const char* name);

// Descriptor 1, for writing in sequence; never to be closed by the caller.
file standard_output();

// True when descriptor 2 is a terminal.
bool standard_error_is_terminal();

// Writes `size` bytes to descriptor 2 as they stand, dropping them if it fails.
void write_to_standard_error(const char* bytes, std::uint64_t size);

}  // namespace platform
