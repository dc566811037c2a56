// Bytes to seed a keyed hash with: the kernel's random ones, or the first bytes of a file the
// user names. Nothing prints; a failure to read a named file comes back with its errno.
#pragma once

#include <cstddef>

namespace platform {

// Fills out[0, size) with bytes from the kernel's random source (getrandom, else /dev/urandom),
// waiting only while the kernel has not gathered its first entropy. Where neither answers (a
// sandbox without both), the clock and the process id fill them: they still differ from run to
// run, which is all a shuffle asks.
void fill_random(void* out, std::size_t size);

enum class head_result {
    read,         // out[0, size) holds the file's first size bytes
    not_opened,   // the name could not be opened: *error says why
    ended_early,  // the file holds fewer than size bytes
    read_failed,  // a read failed (a folder, an I/O error): *error says why
};

// Opens `name` read-only, whatever it is (a FIFO waits for its writer, as any reader does), and
// reads its first `size` bytes into out, looping over short reads and interruptions; nothing
// after them is read. The file is closed again.
head_result read_file_head(const char* name, void* out, std::size_t size, int* error);

}  // namespace platform
