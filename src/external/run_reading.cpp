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

read_status read_line_head(platform::file storage, std::uint64_t start, std::uint64_t limit, unsigned sort_flags,
                           byte_buffer& buffer) {
    // One byte past the head: a CR there may be the line end's, which the head must not take.
    const std::uint64_t head = line_head_bytes(sort_flags) + 1;
    std::uint64_t held = 0;
    for (;;) {
        std::uint64_t want = held < first_head_read ? first_head_read : held;
        if (want > head - held) want = head - held;
        if (want > limit - start - held) want = limit - start - held;
        if (want == 0) {
            if (held < head) return read_status::read_failed;  // the run ended inside the line
            buffer.bytes[head - 1] = '\0';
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
        return read_status::ok;
    }
}

void start_cursor(cursor& c, std::uint64_t begin, std::uint64_t end) {
    const byte_buffer block = c.block;
    c = cursor{};
    c.block = block;
    c.next_read = begin;
    c.end = end;
}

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
