// Reading lines back from the runs: the head of a line at a known start (all that a comparison
// with a splitter reads), and the cursors the merge walks a run's lines with. A run holds only
// whole lines ending in CR LF: anything else read back is a failed read, never a line. Nothing
// prints.
#pragma once

#include <cstdint>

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
};

// Starts `c` (whose block stays) on the lines of [begin, end).
void start_cursor(cursor& c, std::uint64_t begin, std::uint64_t end);

// Moves to the next line (or sets done). A line longer than the block grows it.
read_status advance(cursor& c, platform::file storage);

}  // namespace external
