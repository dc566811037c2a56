// Reading lines back from the runs: the head of a line at a known start (all that a comparison
// with a splitter reads), and the cursors the merge walks a run's lines with, through the file
// or, for a packed run, through its blocks, several read at once and unpacked one at a time. A
// run holds only whole lines ending in CR LF: anything else read back, or a block that fails its
// checks, is a failed read, never a line. Nothing prints.
#pragma once

#include <cstdint>

#include "external/run_blocks.h"
#include "platform/platform.h"

namespace external {

enum class read_status { ok, read_failed, memory_failed };

// A buffer that grows to what it must hold, with line_read_slack readable bytes past that.
struct byte_buffer {
    char* bytes = nullptr;
    std::uint64_t capacity = 0;  // usable bytes, the slack not counted
};

bool make_room(byte_buffer& buffer, std::uint64_t size);
void free_buffer(byte_buffer& buffer);

// Key bytes a splitter keeps at most. A splitter cut short is still a point of the key order, so
// the merge stays exact; only its slices may come out less even where keys share longer heads.
inline constexpr std::uint64_t splitter_key_bytes = 1024;

// The content bytes of a line's head that decide how the line stands to any splitter under the
// rule of `sort_flags`: the key's column, splitter_key_bytes key bytes and one more.
std::uint64_t line_head_bytes(unsigned sort_flags);

// Reads the head of the line that starts at `start` of the storage, before `limit` (the end of
// its run), into `buffer`: its content up to its end or line_head_bytes(sort_flags) bytes,
// whichever comes first, then a NUL. A line with no line end before `limit` is a failed read.
read_status read_line_head(platform::file storage, std::uint64_t start, std::uint64_t limit, unsigned sort_flags,
                           byte_buffer& buffer);

// Reads the whole line that starts at `start` of the storage, before `limit`, into `buffer`: its
// content, then a NUL, and its content's length in `*length` (a line's key may lie anywhere in it).
// A line with no line end before `limit` is a failed read.
read_status read_line(platform::file storage, std::uint64_t start, std::uint64_t limit, byte_buffer& buffer,
                      std::uint64_t* length);

// One run's lines from `next_read` to `end`, read a block at a time; the current line's CR is
// overwritten by a NUL, so that it is a key for the rules as it stands in the block.
struct cursor {
    std::uint64_t next_read = 0;  // storage offset of the next byte to read
    std::uint64_t end = 0;
    byte_buffer block;
    std::uint64_t filled = 0;
    std::uint64_t at = 0;  // start of the next line in the block
    char* line = nullptr;
    std::uint64_t length = 0;  // of the content
    bool done = false;
    // A packed run's: its blocks from the one that holds next_read on, and the stored bytes of
    // `stored_blocks` of them read ahead into `stored` from stored_at.
    const block_entry* blocks = nullptr;
    std::size_t blocks_left = 0;
    byte_buffer stored;
    std::uint64_t stored_at = 0;
    std::size_t stored_blocks = 0;
};

// Starts `c` (whose buffers stay) on the lines of [begin, end).
void start_cursor(cursor& c, std::uint64_t begin, std::uint64_t end);

// The same on a packed run whose blocks are blocks[0, count).
void start_packed_cursor(cursor& c, std::uint64_t begin, std::uint64_t end, const block_entry* blocks, std::size_t count);

// Gives a cursor its buffers for reading with `block_bytes` in all (a packed one at least what a
// block takes unpacked and stored). Fails only for lack of memory.
bool ready_cursor(cursor& c, std::uint64_t block_bytes, bool packed);

// The bytes a packed run's cursor takes at the least.
std::uint64_t least_packed_cursor_bytes();

// Frees the cursor's buffers.
void free_cursor(cursor& c);

// The offset among the run's bytes of the cursor's current line.
inline std::uint64_t line_offset(const cursor& c) {
    return c.next_read - c.filled + static_cast<std::uint64_t>(c.line - c.block.bytes);
}

// Moves to the next line (or sets done). A line longer than the block grows it.
read_status advance(cursor& c, platform::file storage);

}  // namespace external
