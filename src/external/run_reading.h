// Reading lines back from the runs: the cursors the merge and the splitter search walk a run's
// lines with, through its blocks, each checked as it comes in: a run stored as written read
// straight into the cursor's block several blocks at once, a packed one read ahead several blocks
// at once and unpacked one at a time. A run holds only whole lines ending in CR LF: a block that
// fails its checks or comes back short, or anything else than such lines, is a damaged run, never
// a line; a read the system refuses is a failed read. A line held in the input (a held run's) is
// read as its head only, from the input, which must still be as it was read (its size and time
// of change), else the run is damaged; its bytes go out through held_lines.h. Nothing prints.
#pragma once

#include <cstdint>

#include "lines/line_format.h"
#include "external/run_blocks.h"
#include "platform/platform.h"

namespace external {

enum class read_status { ok, read_failed, damaged, memory_failed };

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
    // The run's blocks from the one that holds next_read on, and, packed, the stored bytes of
    // `stored_blocks` of them read ahead into `stored` from stored_at.
    const block_entry* blocks = nullptr;
    std::size_t blocks_left = 0;
    byte_buffer stored;
    std::uint64_t stored_at = 0;
    std::size_t stored_blocks = 0;
    lines::line_format format;  // how the run's lines end
    const held_input* input = nullptr;  // where the runs' held lines lie, for runs that have them
    // Set while the current line is held in the input: its entry. `line` is then its head, read
    // from the input, NUL-ended, and `length` its whole content's length; `head_decides` says
    // whether the head holds all of its key, so that it compares with any line as the whole would.
    const block_entry* held = nullptr;
    bool head_decides = true;
};

// Starts `c` (whose buffers, line format and held input stay) on the lines of [begin, end) of a run whose blocks are
// blocks[0, count).
void start_cursor(cursor& c, std::uint64_t begin, std::uint64_t end, const block_entry* blocks, std::size_t count);

// Gives a cursor its buffers for reading with `block_bytes` in all (at least two blocks, and for a
// packed run one stored as well), for runs whose lines end in `format`. Fails only for lack of
// memory.
bool ready_cursor(cursor& c, std::uint64_t block_bytes, bool packed, const lines::line_format& format);

// The bytes a run's cursor takes at the least.
std::uint64_t least_cursor_bytes(bool packed);

// Reads block `b` of a run whose blocks are blocks[0, count) into the cursor's block, checked:
// its bytes are then c.block.bytes[0, blocks[b].size), followed by the buffer's slack.
read_status read_block(cursor& c, platform::file storage, const block_entry* blocks, std::size_t count, std::size_t b);

// Frees the cursor's buffers.
void free_cursor(cursor& c);

// The offset among the run's bytes of the cursor's current line.
inline std::uint64_t line_offset(const cursor& c) {
    if (c.held != nullptr) return c.held->offset;
    return c.next_read - c.filled + static_cast<std::uint64_t>(c.line - c.block.bytes);
}

// Moves to the next line (or sets done). A line longer than the block grows it.
read_status advance(cursor& c, platform::file storage);

}  // namespace external
