#include "external/run_reading.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lines/line_format.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "platform/input_files.h"

namespace external {

namespace {

// A buffer's least size: a splitter's key or most lines fit, and growth from it is quick.
constexpr std::uint64_t least_buffer_bytes = 4096;

}  // namespace

bool make_room(byte_buffer& buffer, std::uint64_t size) {
    if (size <= buffer.capacity) return true;
    // A first block is taken at the size asked, as the merge plan counted it; growth doubles.
    std::uint64_t capacity = buffer.capacity == 0 ? std::max(size, least_buffer_bytes) : buffer.capacity;
    while (capacity < size) capacity *= 2;
    void* grown = std::realloc(buffer.bytes, static_cast<std::size_t>(capacity + order::line_read_slack));
    if (grown == nullptr) return false;
    buffer.bytes = static_cast<char*>(grown);
    buffer.capacity = capacity;
    std::memset(buffer.bytes + capacity, 0, order::line_read_slack);
    return true;
}

void free_buffer(byte_buffer& buffer) {
    std::free(buffer.bytes);
    buffer = byte_buffer{};
}

std::uint64_t line_head_bytes(unsigned sort_flags) {
    const std::uint64_t column = (sort_flags & order::SORT_FIRST_COLUMN) != 0 ? order::first_column : 0;
    return column + splitter_key_bytes + 1;
}

void start_cursor(cursor& c, std::uint64_t begin, std::uint64_t end, const block_entry* blocks, std::size_t count) {
    const byte_buffer block = c.block;
    const byte_buffer stored = c.stored;
    const lines::line_format format = c.format;
    const held_input* input = c.input;
    c = cursor{};
    c.block = block;
    c.stored = stored;
    c.format = format;
    c.input = input;
    c.next_read = begin;
    c.end = end;
    // The last block that begins at or before `begin`.
    const block_entry* after = std::upper_bound(blocks, blocks + count, begin,
                                                [](std::uint64_t offset, const block_entry& e) { return offset < e.offset; });
    const std::size_t first = after == blocks ? 0 : static_cast<std::size_t>(after - blocks) - 1;
    c.blocks = blocks + first;
    c.blocks_left = count - first;
}

bool ready_cursor(cursor& c, std::uint64_t block_bytes, bool packed, const lines::line_format& format) {
    c.format = format;
    // A line cut by a block's end waits at the front for the next block: room for two at least.
    if (!packed) return make_room(c.block, std::max(block_bytes, 2 * run_block_bytes));
    return make_room(c.block, std::max(block_bytes / 2, 2 * run_block_bytes)) &&
           make_room(c.stored, std::max(block_bytes / 2, stored_block_bound()));
}

std::uint64_t least_cursor_bytes(bool packed) { return 2 * run_block_bytes + (packed ? stored_block_bound() : 0); }

void free_cursor(cursor& c) {
    free_buffer(c.block);
    free_buffer(c.stored);
}

namespace {

// Reads ahead the stored bytes of the cursor's next blocks that lie one after another in the
// file and fit the buffer (the first one at least), in one read.
read_status read_stored(cursor& c, platform::file storage) {
    const std::uint64_t from = c.blocks[0].place;
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    while (count < c.blocks_left && c.blocks[count].offset < c.end && c.blocks[count].place == from + bytes &&
           bytes + c.blocks[count].stored <= c.stored.capacity) {
        bytes += c.blocks[count].stored;
        ++count;
    }
    if (count == 0) {
        if (!make_room(c.stored, c.blocks[0].stored)) return read_status::memory_failed;
        bytes = c.blocks[0].stored;
        count = 1;
    }
    std::uint64_t got = 0;
    if (!platform::read_at(storage, c.stored.bytes, bytes, from, &got)) return read_status::read_failed;
    if (got != bytes) return read_status::damaged;  // the file ends before what was written
    c.stored_at = 0;
    c.stored_blocks = count;
    return read_status::ok;
}

// Takes the bytes from next_read to at most `end` of the `size` bytes of blocks just put at the
// end of the cursor's block, the first of which is `first`. Only a cursor's first block begins
// before next_read (its lines begin inside it), and nothing is kept before it then: the bytes
// before next_read are passed over where they lie, not moved.
void take_blocks(cursor& c, const block_entry& first, std::uint64_t size) {
    const std::uint64_t skip = c.next_read - first.offset;
    const std::uint64_t take = std::min<std::uint64_t>(size - skip, c.end - c.next_read);
    c.at += skip;
    c.filled += skip + take;
    c.next_read += take;
}

// Reads the cursor's next blocks that are stored as written, lie one after another in the file
// and fit the block's room (the first one at least), straight into its block in one read, and
// checks each there: no copy, and each summed while the read has left it in the cache.
read_status read_written_blocks(cursor& c, platform::file storage) {
    const block_entry& first = c.blocks[0];
    const std::uint64_t room = c.block.capacity - c.filled;
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    while (count < c.blocks_left && c.blocks[count].offset < c.end && stored_as_written(c.blocks[count]) &&
           c.blocks[count].place == first.place + bytes && bytes + c.blocks[count].size <= room) {
        bytes += c.blocks[count].size;
        ++count;
    }
    char* const to = c.block.bytes + c.filled;
    std::uint64_t got = 0;
    if (!platform::read_at(storage, to, bytes, first.place, &got)) return read_status::read_failed;
    if (got != bytes) return read_status::damaged;
    for (std::uint64_t at = 0, b = 0; b < count; at += c.blocks[b].size, ++b) {
        if (!stored_intact(c.blocks[b], to + at)) return read_status::damaged;
    }
    c.blocks += count;
    c.blocks_left -= count;
    take_blocks(c, first, bytes);
    return read_status::ok;
}

// Brings in the cursor's next block, or several, after what its block holds, from next_read to
// at most `end`.
read_status next_blocks(cursor& c, platform::file storage) {
    if (c.blocks_left == 0) return read_status::damaged;  // the index ends before the run
    const block_entry& entry = c.blocks[0];
    if (entry.held) return read_status::damaged;  // its bytes are in the input, not a block
    if (entry.offset > c.next_read || entry.offset + entry.size <= c.next_read) return read_status::damaged;
    if (c.block.capacity - c.filled < entry.size && !make_room(c.block, c.filled + entry.size)) {
        return read_status::memory_failed;
    }
    if (c.stored_blocks == 0 && stored_as_written(entry)) return read_written_blocks(c, storage);
    if (c.stored_blocks == 0) {
        const read_status status = read_stored(c, storage);
        if (status != read_status::ok) return status;
    }
    if (!unpack_block(entry, c.stored.bytes + c.stored_at, c.block.bytes + c.filled)) return read_status::damaged;
    c.stored_at += entry.stored;
    --c.stored_blocks;
    ++c.blocks;
    --c.blocks_left;
    take_blocks(c, entry, entry.size);
    return read_status::ok;
}

// Whether the head of a line, `length` bytes of it, holds all of its key under `sort_flags`: the
// key ends at the line's first NUL, or after key_length bytes, or the line is short of the first
// column; a comparison under the rule reads no further.
bool head_holds_key(const char* head, std::uint64_t length, unsigned sort_flags) {
    std::uint64_t column = 0;
    if ((sort_flags & order::SORT_FIRST_COLUMN) != 0) {
        column = order::first_column;
        if (std::memchr(head, 0, static_cast<std::size_t>(std::min(column, length))) != nullptr) return true;
        if (column >= length) return false;
    }
    if ((sort_flags & order::SORT_KEY_LENGTH) != 0 && column + order::key_length < length) return true;
    return std::memchr(head + column, 0, static_cast<std::size_t>(length - column)) != nullptr;
}

// Takes the held line that the cursor's next block is, whole: its head read from the input,
// which must be as it was read.
read_status take_held_line(cursor& c) {
    const block_entry& entry = c.blocks[0];
    const unsigned end_bytes = c.format.written_end_bytes;
    if (c.input == nullptr || entry.offset != c.next_read || c.end < entry.offset + end_bytes) return read_status::damaged;
    platform::file_stamp now;
    if (!platform::find_file_stamp(c.input->file, &now)) return read_status::read_failed;
    if (!platform::same_stamp(now, c.input->stamp)) return read_status::damaged;
    const std::uint64_t length = c.end - entry.offset - end_bytes;
    const std::uint64_t head = std::min(length, c.input->head_bytes);
    if (!make_room(c.block, head)) return read_status::memory_failed;
    std::uint64_t got = 0;
    if (!platform::read_at(c.input->file, c.block.bytes, head, entry.place, &got)) return read_status::read_failed;
    if (got != head) return read_status::damaged;
    std::memset(c.block.bytes + head, 0, order::line_read_slack);
    c.line = c.block.bytes;
    c.length = length;
    c.held = &entry;
    c.head_decides = head == length || head_holds_key(c.block.bytes, head, c.input->sort_flags);
    c.at = 0;
    c.filled = 0;
    c.next_read = c.end;
    ++c.blocks;
    --c.blocks_left;
    return read_status::ok;
}

}  // namespace

read_status read_block(cursor& c, platform::file storage, const block_entry* blocks, std::size_t count, std::size_t b) {
    start_cursor(c, blocks[b].offset, blocks[b].offset + blocks[b].size, blocks, count);
    return next_blocks(c, storage);
}

read_status advance(cursor& c, platform::file storage) {
    // The bytes of the unfinished line already looked through: a line longer than a block is
    // searched once, not again from its start each time another block of it arrives.
    std::uint64_t searched = 0;
    c.held = nullptr;
    for (;;) {
        const void* lf = std::memchr(c.block.bytes + c.at + searched, c.format.end,
                                     static_cast<std::size_t>(c.filled - c.at - searched));
        if (lf != nullptr) {
            const auto end = static_cast<std::uint64_t>(static_cast<const char*>(lf) - c.block.bytes);
            const std::uint64_t line_end = lines::written_line_end(c.format, c.block.bytes, c.at, end);
            if (line_end == lines::no_line_end) return read_status::damaged;
            c.block.bytes[line_end] = '\0';
            c.line = c.block.bytes + c.at;
            c.length = line_end - c.at;
            c.at = end + 1;
            return read_status::ok;
        }
        if (c.next_read >= c.end) {
            if (c.at < c.filled) return read_status::damaged;  // a run's last line always ends
            c.done = true;
            return read_status::ok;
        }
        // The unfinished line moves to the front; a line longer than the block grows it.
        const std::uint64_t kept = c.filled - c.at;
        if (c.blocks_left > 0 && c.blocks[0].held) {
            // A held line stands alone: no line runs on into it.
            if (kept != 0) return read_status::damaged;
            return take_held_line(c);
        }
        searched = kept;
        if (c.at != 0) std::memmove(c.block.bytes, c.block.bytes + c.at, static_cast<std::size_t>(kept));
        c.at = 0;
        c.filled = kept;
        const read_status status = next_blocks(c, storage);
        if (status != read_status::ok) return status;
        // The bytes past the filled part may be read by a key prefix, never used: zeros.
        std::memset(c.block.bytes + c.filled, 0, order::line_read_slack);
    }
}

}  // namespace external
