#include "external/run_reading.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lines/line_format.h"
#include "order/rules.h"
#include "order/sort_engine.h"

namespace external {

namespace {

// The first read of a line's head: most lines fit, and it costs no more than a smaller one.
constexpr std::uint64_t first_head_read = 4096;

}  // namespace

bool make_room(byte_buffer& buffer, std::uint64_t size) {
    if (size <= buffer.capacity) return true;
    // A first block is taken at the size asked, as the merge plan counted it; growth doubles.
    std::uint64_t capacity = buffer.capacity == 0 ? std::max(size, first_head_read) : buffer.capacity;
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

namespace {

// Reads the line at `start`, before `limit`, into `buffer`: its content up to its end or `most`
// bytes, whichever comes first, then a NUL; `*length` is the content kept.
read_status read_line_up_to(platform::file storage, std::uint64_t start, std::uint64_t limit, std::uint64_t most,
                            byte_buffer& buffer, std::uint64_t* length) {
    // One byte past the most: a CR there may be the line end's, which the content must not take.
    const std::uint64_t head = most + 1;
    std::uint64_t held = 0;
    for (;;) {
        std::uint64_t want = held < first_head_read ? first_head_read : held;
        if (want > head - held) want = head - held;
        if (want > limit - start - held) want = limit - start - held;
        if (want == 0) {
            if (held < head) return read_status::read_failed;  // the run ended inside the line
            buffer.bytes[head - 1] = '\0';
            *length = head - 1;
            return read_status::ok;
        }
        if (!make_room(buffer, held + want + 1)) return read_status::memory_failed;
        std::uint64_t got = 0;
        if (!platform::read_at(storage, buffer.bytes + held, want, start + held, &got) || got != want) {
            return read_status::read_failed;
        }
        const void* lf = std::memchr(buffer.bytes + held, lines::format.end, static_cast<std::size_t>(got));
        held += got;
        if (lf == nullptr) continue;
        const auto end = static_cast<std::uint64_t>(static_cast<const char*>(lf) - buffer.bytes);
        const std::uint64_t line_end = lines::written_line_end(buffer.bytes, 0, end);
        if (line_end == lines::no_line_end) return read_status::read_failed;
        buffer.bytes[line_end] = '\0';
        *length = line_end;
        return read_status::ok;
    }
}

}  // namespace

read_status read_line_head(platform::file storage, std::uint64_t start, std::uint64_t limit, unsigned sort_flags,
                           byte_buffer& buffer) {
    std::uint64_t length = 0;
    return read_line_up_to(storage, start, limit, line_head_bytes(sort_flags), buffer, &length);
}

read_status read_line(platform::file storage, std::uint64_t start, std::uint64_t limit, byte_buffer& buffer,
                      std::uint64_t* length) {
    // A line's content is shorter than what is left of its run, which also holds its line end.
    return read_line_up_to(storage, start, limit, limit - start, buffer, length);
}

void start_cursor(cursor& c, std::uint64_t begin, std::uint64_t end) {
    const byte_buffer block = c.block;
    const byte_buffer stored = c.stored;
    c = cursor{};
    c.block = block;
    c.stored = stored;
    c.next_read = begin;
    c.end = end;
}

void start_packed_cursor(cursor& c, std::uint64_t begin, std::uint64_t end, const block_entry* blocks, std::size_t count) {
    start_cursor(c, begin, end);
    // The last block that begins at or before `begin`.
    const block_entry* after = std::upper_bound(blocks, blocks + count, begin,
                                                [](std::uint64_t offset, const block_entry& e) { return offset < e.offset; });
    const std::size_t first = after == blocks ? 0 : static_cast<std::size_t>(after - blocks) - 1;
    c.blocks = blocks + first;
    c.blocks_left = count - first;
}

bool ready_cursor(cursor& c, std::uint64_t block_bytes, bool packed) {
    if (!packed) return make_room(c.block, block_bytes);
    return make_room(c.block, std::max(block_bytes / 2, 2 * packed_block_bytes)) &&
           make_room(c.stored, std::max(block_bytes / 2, packed_block_bound()));
}

std::uint64_t least_packed_cursor_bytes() { return 2 * packed_block_bytes + packed_block_bound(); }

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
    if (!platform::read_at(storage, c.stored.bytes, bytes, from, &got) || got != bytes) return read_status::read_failed;
    c.stored_at = 0;
    c.stored_blocks = count;
    return read_status::ok;
}

// Unpacks the cursor's next block after what its block holds, from next_read to at most `end`.
read_status unpack_next(cursor& c, platform::file storage) {
    if (c.blocks_left == 0) return read_status::read_failed;  // the index ends before the run
    const block_entry& entry = c.blocks[0];
    if (entry.offset > c.next_read || entry.offset + entry.size <= c.next_read) return read_status::read_failed;
    if (c.block.capacity - c.filled < entry.size && !make_room(c.block, c.filled + entry.size)) {
        return read_status::memory_failed;
    }
    if (c.stored_blocks == 0) {
        const read_status status = read_stored(c, storage);
        if (status != read_status::ok) return status;
    }
    char* const to = c.block.bytes + c.filled;
    if (!unpack_block(entry, c.stored.bytes + c.stored_at, to)) return read_status::read_failed;
    c.stored_at += entry.stored;
    --c.stored_blocks;
    ++c.blocks;
    --c.blocks_left;
    const std::uint64_t skip = c.next_read - entry.offset;
    const std::uint64_t take = std::min<std::uint64_t>(entry.size - skip, c.end - c.next_read);
    if (skip > 0) std::memmove(to, to + skip, static_cast<std::size_t>(take));
    c.filled += take;
    c.next_read += take;
    return read_status::ok;
}

}  // namespace

read_status advance(cursor& c, platform::file storage) {
    for (;;) {
        const void* lf = std::memchr(c.block.bytes + c.at, lines::format.end, static_cast<std::size_t>(c.filled - c.at));
        if (lf != nullptr) {
            const auto end = static_cast<std::uint64_t>(static_cast<const char*>(lf) - c.block.bytes);
            const std::uint64_t line_end = lines::written_line_end(c.block.bytes, c.at, end);
            if (line_end == lines::no_line_end) return read_status::read_failed;
            c.block.bytes[line_end] = '\0';
            c.line = c.block.bytes + c.at;
            c.length = line_end - c.at;
            c.at = end + 1;
            return read_status::ok;
        }
        if (c.next_read >= c.end) {
            if (c.at < c.filled) return read_status::read_failed;  // a run's last line always ends
            c.done = true;
            return read_status::ok;
        }
        // The unfinished line moves to the front; a line longer than the block grows it.
        const std::uint64_t kept = c.filled - c.at;
        std::memmove(c.block.bytes, c.block.bytes + c.at, static_cast<std::size_t>(kept));
        c.at = 0;
        c.filled = kept;
        if (c.blocks != nullptr) {
            const read_status status = unpack_next(c, storage);
            if (status != read_status::ok) return status;
            std::memset(c.block.bytes + c.filled, 0, order::line_read_slack);
            continue;
        }
        if (c.filled == c.block.capacity && !make_room(c.block, c.block.capacity * 2)) return read_status::memory_failed;
        std::uint64_t want = c.block.capacity - c.filled;
        if (want > c.end - c.next_read) want = c.end - c.next_read;
        std::uint64_t got = 0;
        if (!platform::read_at(storage, c.block.bytes + c.filled, want, c.next_read, &got) || got != want) {
            return read_status::read_failed;
        }
        c.filled += got;
        c.next_read += got;
        // The bytes past the filled part may be read by a key prefix, never used: zeros.
        std::memset(c.block.bytes + c.filled, 0, order::line_read_slack);
    }
}

}  // namespace external
