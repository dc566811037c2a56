#include "external/input_cursor.h"

#include <algorithm>
#include <cstring>

namespace external {

namespace {

// What is read past a slice's stop at first.
constexpr std::uint64_t past_stop_bytes = 4096;

// The next line from the block (reading more as it must), regardless of `stop`: false in *found
// at the input's end.
read_status next_line(input_cursor& c, bool* found) {
    for (;;) {
        const std::uint64_t left = c.filled - c.at;
        if (left > 0) {
            const void* end = std::memchr(c.block.bytes + c.at, c.end_byte, static_cast<std::size_t>(left));
            if (end != nullptr) {
                const std::uint64_t end_at = static_cast<std::uint64_t>(static_cast<const char*>(end) - c.block.bytes);
                c.line = c.block.bytes + c.at;
                c.length = end_at - c.at;
                c.offset = c.next_read - c.filled + c.at;
                c.at = end_at + 1;
                *found = true;
                return read_status::ok;
            }
        }
        if (c.next_read >= c.size) {
            *found = left > 0;
            if (left > 0) {
                // The last line, without its line end.
                c.line = c.block.bytes + c.at;
                c.length = left;
                c.offset = c.next_read - left;
                c.at = c.filled;
            }
            return read_status::ok;
        }
        // The unfinished line goes to the block's start; a block it fills grows.
        if (c.at > 0 && left > 0) std::memmove(c.block.bytes, c.block.bytes + c.at, static_cast<std::size_t>(left));
        c.filled = left;
        c.at = 0;
        if (c.filled == c.block.capacity && !make_room(c.block, 2 * c.block.capacity)) return read_status::memory_failed;
        // A slice reads little past its stop: the line there, for the check, is most often short.
        std::uint64_t until = c.stop < c.size ? std::min(c.size, c.stop + past_stop_bytes) : c.size;
        if (until <= c.next_read) until = c.size;
        const std::uint64_t wanted = std::min(c.block.capacity - c.filled, until - c.next_read);
        std::uint64_t got = 0;
        // A stream's read takes what has come so far: a slow writer's first lines go on into the
        // merge without waiting for a block of them.
        const bool read = c.stream ? platform::read_some(c.file, c.block.bytes + c.filled, wanted, &got)
                                   : platform::read_at(c.file, c.block.bytes + c.filled, wanted, c.next_read, &got);
        if (!read) {
            c.error = platform::last_error_number();
            return read_status::read_failed;
        }
        // A file cut short while it is read ends where its bytes do; a stream ends on an empty read.
        if (c.stream ? got == 0 : got < wanted) c.size = c.next_read + got;
        c.next_read += got;
        c.filled += got;
    }
}

}  // namespace

bool ready_input_cursor(input_cursor& c, std::uint64_t block_bytes) { return make_room(c.block, block_bytes); }

void start_input_cursor(input_cursor& c, platform::file file, std::uint64_t size, std::uint64_t begin,
                        std::uint64_t stop, char end_byte, bool stream) {
    c.file = file;
    c.stream = stream;
    c.end_byte = end_byte;
    c.size = size;
    c.stop = stop;
    c.next_read = begin;
    c.filled = 0;
    c.at = 0;
    c.line = nullptr;
    c.length = 0;
    c.offset = begin;
    c.done = begin >= stop || begin >= size;
    c.error = 0;
}

read_status advance_input(input_cursor& c) {
    if (c.done) return read_status::ok;
    if (c.next_read - c.filled + c.at >= c.stop) {
        c.offset = c.next_read - c.filled + c.at;
        c.done = true;
        return read_status::ok;
    }
    bool found = false;
    const read_status status = next_line(c, &found);
    if (status != read_status::ok) return status;
    if (!found) c.done = true;
    return read_status::ok;
}

read_status peek_past_stop(input_cursor& c, bool* found) {
    *found = false;
    if (c.next_read - c.filled + c.at < c.stop || c.stop >= c.size) return read_status::ok;
    return next_line(c, found);
}

void free_input_cursor(input_cursor& c) {
    free_buffer(c.block);
    c = input_cursor{};
}

}  // namespace external
