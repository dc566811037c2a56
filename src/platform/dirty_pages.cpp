#include "platform/dirty_pages.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// The whole number a /proc/sys file holds; false when it cannot be read or holds none.
bool read_number(const char* path, std::uint64_t* value) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return false;
    char text[32];
    const ssize_t got = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (got <= 0) return false;
    std::uint64_t number = 0;
    ssize_t at = 0;
    for (; at < got && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    if (at == 0) return false;
    *value = number;
    return true;
}

}  // namespace

std::uint64_t background_writeback_bytes(std::uint64_t dirtyable) {
    std::uint64_t bytes = 0;
    if (read_number("/proc/sys/vm/dirty_background_bytes", &bytes) && bytes > 0) return bytes;
    std::uint64_t ratio = 0;
    if (!read_number("/proc/sys/vm/dirty_background_ratio", &ratio)) return UINT64_MAX;
    if (ratio >= 100) return dirtyable;
    return dirtyable / 100 * ratio;
}

}  // namespace platform
