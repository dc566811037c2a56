// The input file, and the one reader that brings its text into a line store: in sequence, a piece
// at a time, to its end, counting the line ends of each slice as it comes in, while it is still in
// the cache. A regular file with a size is read at offsets, in parallel slices, never past the
// size it had when opened; anything else that has lines to give (a FIFO, a pipe, a terminal, a
// regular file whose size reads as 0, such as those in /proc) is read as a stream until it ends.
// A regular file is read under a shared lock (flock), taken at the open and let go once it has
// been read to its end (by any path: sized, as a stream, empty), so that a run replacing it in
// place is waited for, and so that the output, which may be the same file, never waits on it;
// or, where the caller asks (its runs go on reading lines of the input by their places, and the
// output is another file), kept until the input is closed.
// Reports failure by result; nothing prints.
#pragma once

#include <cstdint>

#include "lines/line_store.h"
#include "platform/platform.h"
#include "platform/progress.h"
#include "platform/read_ahead.h"

namespace lines {

struct input {
    platform::file file;
    bool sized = false;       // a regular file of known, non-zero size, read at offsets
    std::uint64_t size = 0;   // sized: the size it had when opened
    std::uint64_t offset = 0; // bytes delivered so far
    bool ended = false;       // nothing more will come: the end was reached (or the size, if sized)
    bool locked = false;
    bool keep_lock = false;   // the lock stays after the end, until close_input
    platform::step_progress* meter = nullptr;  // counts the bytes read, when set
    platform::read_ahead ahead;  // sized: the next bytes being brought into the page cache
    int error = 0;            // the error number of a failed open or read, for its message
};

enum class open_result { ok, open_failed, size_failed };

// Opens `name` for reading to its end (see platform/input_files.h for what opens and what
// waits), and locks a regular file. A folder or a socket is open_failed. On a failure nothing is
// left open; `error` says why.
// `lock` false reads a regular file without the shared lock (a command whose files are not
// another run's to replace: rowsort, as GNU sort reads).
open_result open_input(const char* name, input* opened, bool lock = true);

// Standard input as it stands (its position, whatever it is: a pipe, a socket, a file), read in
// sequence to its end. open_failed when it is closed (`error` EBADF).
open_result adopt_standard_input(input* opened);

// Reads up to `want` bytes of the input after the text the store holds (which must have room for
// them), counted in new ranges of the store; in parallel slices on the store's workers for a
// sized file, in sequence for a stream, whose text is then counted in parallel. `*got` falls short
// of `want` only at the end, which sets `ended`. A file that shrank ends early; one that grew is
// read up to its first size. Fails on a read error, and when the lock of an input read to its
// end cannot be let go (the run must not go on to lock its output, which may be this file);
// `error` then says why.
bool read_text(input& in, line_store& store, std::uint64_t want, std::uint64_t* got);

// Moves a sized input on to `offset` (past bytes the caller read itself at offsets, such as a line
// it keeps by its place; at most the input's first size), as a read of them would, the end
// included. Fails where the lock of an input moved to its end cannot be let go, as read_text does.
bool pass_to(input& in, std::uint64_t offset);

// Takes a sized input back to `offset` (at or before where it stands, and after the end of the
// text a store gave back), so that the bytes from there are read again; the lock stays as it is.
void read_again_from(input& in, std::uint64_t offset);

// Has the kernel bring the next `bytes` of a sized input into its page cache while the caller
// does other work, up to the input's first size; the next read stops that first. Nothing for a
// stream, whose bytes come as they are written.
void read_ahead(input& in, std::uint64_t bytes);

// Closes the input (letting go of its lock). Copes with an input never opened.
void close_input(input& in);

}  // namespace lines
