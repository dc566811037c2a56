// Reading an input file's lines as they stand, a block at a time: the merge of inputs walks each
// of them through such a cursor, so that its memory is one block per input, never the input. A
// line longer than the block grows the block. The cursor reads [begin, size) of the file at
// offsets, hands out lines that begin before `stop` (their line-end byte not counted), and keeps
// the first line at or past `stop` as a peek, so that a slice can tell how its last line stands
// to the next. A last line without its line end is a line. A stream (a pipe, a FIFO, standard
// input) is read in sequence instead, each read taking what the stream has so far, so that a
// line is handed out as soon as it is whole; its size is learnt at its end. Nothing prints.
#pragma once

#include <cstdint>

#include "external/run_reading.h"
#include "platform/platform.h"

namespace external {

// How big a block an input's cursor starts with.
inline constexpr std::uint64_t input_block_bytes = std::uint64_t{256} << 10;

// The size a stream's cursor is started with: its end is where its reads end.
inline constexpr std::uint64_t stream_size = UINT64_MAX;

struct input_cursor {
    platform::file file;
    bool stream = false;          // read in sequence, not at offsets
    char end_byte = '\n';
    std::uint64_t size = 0;       // the input's bytes: [0, size)
    std::uint64_t stop = 0;       // lines beginning here or later are not handed out
    std::uint64_t next_read = 0;  // offset of the next byte to read
    byte_buffer block;
    std::uint64_t filled = 0;
    std::uint64_t at = 0;         // start of the next line in the block
    const char* line = nullptr;   // the current line, valid until the next advance
    std::uint64_t length = 0;
    std::uint64_t offset = 0;     // the current line's offset in the input
    bool done = false;            // no current line: the next begins at `offset` (or none is left)
    int error = 0;                // after a failed read: its error number
};

// Gives the cursor its block. Fails only for lack of memory.
bool ready_input_cursor(input_cursor& c, std::uint64_t block_bytes);

// Starts the cursor on the lines of [begin, stop) of `file` (of `size` bytes) that end in
// `end_byte`; `begin` is a line start. No line is current until the first advance. A stream is
// read from where it stands, with `begin` 0 and `size` and `stop` stream_size.
void start_input_cursor(input_cursor& c, platform::file file, std::uint64_t size, std::uint64_t begin,
                        std::uint64_t stop, char end_byte, bool stream = false);

// Moves to the next line, or sets `done` once the next begins at `stop` or later (or none is
// left). Fails on a read (its error number in `error`) or a block that cannot grow.
read_status advance_input(input_cursor& c);

// The line that begins at `stop` (after `done`): false in *found when none does (the input's
// end). Its bytes are valid until the next start.
read_status peek_past_stop(input_cursor& c, bool* found);

void free_input_cursor(input_cursor& c);

}  // namespace external
