/*
 * Fills a buffer from a chain of sources, each tried only when the one before fell short, or from
 * the start of a named file. Both ways share one loop that restarts interrupted reads and tells an
 * early end from a failure. Filling cannot report failure, so its last source needs no descriptor.
 */
#include "platform/random_bytes.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace platform {

namespace {

// Reads until `size` bytes are in, the file ends or a read fails; the count read, or -1.
long long read_fully(int descriptor, unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(descriptor, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

}  // namespace

void fill_random(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == size) return;
    const int urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (urandom >= 0) {
        // Bytes already delivered by getrandom are kept: with 10 of 32 in, only the other 22 are
        // asked for here.
        const long long n = read_fully(urandom, bytes + got, size - got);
        close(urandom);
        if (n >= 0 && static_cast<std::size_t>(n) == size - got) return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                          static_cast<std::uint64_t>(getpid()) << 32;
    // Starts again at index 0, overwriting whatever the earlier sources left.
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the top byte because the low bits of this generator, modulo 2^64, repeat after
        // short periods.
        bytes[i] = static_cast<unsigned char>(state >> 56);
    }
}

head_result read_file_head(const char* name, void* out, std::size_t size, int* error) {
    const int descriptor = open(name, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        *error = errno;
        return head_result::not_opened;
    }
    const long long got = read_fully(descriptor, static_cast<unsigned char*>(out), size);
    *error = errno;
    // Comes after errno is saved, since close may change it.
    close(descriptor);
    if (got < 0) return head_result::read_failed;
    // With 16 bytes asked for, a count of 10 gives ended_early.
    return static_cast<std::size_t>(got) == size ? head_result::read : head_result::ended_early;
}

}  // namespace platform
