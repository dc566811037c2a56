// The host calls for the process's standard descriptors: making sure 0, 1 and 2 are open, telling
// whether a name leads to standard input, standard output or their terminal, how much a finished
// pipe on standard input holds, writing to a closed pipe without
// dying of SIGPIPE, and the one rule for a run whose output's reader has gone: it ends as a
// pipe's writer does, unless it was started with SIGPIPE ignored.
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

// Makes a write to a pipe without a reader fail (EPIPE) instead of ending the process, so that a
// reader of progress lines or messages that goes away costs the run nothing. Notes first how
// SIGPIPE was set as the process started. Call it first, after keep_standard_descriptors_open.
void ignore_broken_pipes();

// For a run whose output nobody reads any more (its reader quit, as `| head` does), once all it
// holds is released: when SIGPIPE was at its default as the process started, ends the process by
// that signal, quietly, as the kernel ends a writer into a closed pipe. When the process was
// started with SIGPIPE ignored, its parent asked for write errors instead: this returns, and the
// caller reports a failed write (EPIPE) as it reports any other.
void end_by_broken_pipe_unless_ignored();

// True when `name` leads to the very file that descriptor 1 is (same device and inode), as
// /dev/stdout does, or the file a shell redirected standard output to.
bool names_standard_output(const char* name);

// True when `name` leads to the very file that descriptor 0 is, as /dev/stdin does.
bool names_standard_input(const char* name);

// When descriptor 0 is a pipe (or FIFO) that every writer has closed, the bytes it still holds,
// which are then all it will ever give: true, with `*bytes` set. False for anything else (a file,
// a terminal, the placeholder of a closed descriptor 0), and while a writer may still write. Does
// not wait, and reads nothing out of the pipe.
bool finished_pipe_on_standard_input(std::uint64_t* bytes);

// True when `name` leads to a terminal that descriptor 1 or 2 is: /dev/stdout or /dev/stderr on
// a terminal, that terminal's own name (/dev/pts/3), or /dev/tty when that terminal is the
// process's controlling one. What is written to `name` then shows among the run's own lines.
bool names_standard_terminal(const char* name);

// Descriptor 1, for writing in sequence; never to be closed by the caller.
file standard_output();

// How text written through the C stream `stdout` (help, version) ended, once the stream is
// flushed and closed: all of it went out; a write failed while the text was written and the
// close had nothing more to fail on (no error number is then known); or the last flush or the
// close failed (`*error` its number). A standard output that was closed at start fails as a
// closed descriptor does (EBADF), whatever went into its placeholder.
enum class stream_end { written, failed_on_the_way, failed_at_close };
stream_end close_standard_stream(int* error);

// True when descriptor 2 is a terminal.
bool standard_error_is_terminal();

// Writes `size` bytes to descriptor 2 as they stand, dropping them if it fails.
void write_to_standard_error(const char* bytes, std::uint64_t size);

}  // namespace platform
