/*
 * Works out the threshold from two kernel settings: a nonzero byte count wins, else a percentage
 * is taken of the caller's figure.
 */
#include "platform/dirty_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "platform/memory_text.h"

namespace platform {

namespace {

// The whole number a /proc/sys file holds; false when it cannot be read or holds none.
bool read_number(const char* path, std::uint64_t* value) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return false;
    char text[32];
    std::uint64_t got = 0;
    const bool read = read_stream(file{descriptor}, text, sizeof text, &got);
    close(descriptor);
    if (!read) return false;
    const std::string_view number(text, static_cast<std::size_t>(got));
    // Parses the leading digits alone, leaving out the newline after them.
    return read_decimal(number.substr(0, leading_digits(number)), value);
}

}  // namespace

std::uint64_t background_writeback_bytes(std::uint64_t dirtyable) {
    std::uint64_t bytes = 0;
    // Zero here means the ratio is in force.
    if (read_number("/proc/sys/vm/dirty_background_bytes", &bytes) && bytes > 0) return bytes;
    std::uint64_t ratio = 0;
    if (!read_number("/proc/sys/vm/dirty_background_ratio", &ratio)) return UINT64_MAX;
    if (ratio >= 100) return dirtyable;
    // Dividing first keeps the product from overflowing but rounds down: 1050 at ratio 10 gives
    // 100, not 105.
    return dirtyable / 100 * ratio;
}

}  // namespace platform
