#include "platform/input_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool open_any_input(const char* name, file* opened, input_kind* kind) {
    if (name == nullptr || name[0] == '\0') return false;
    // O_NONBLOCK keeps the open itself from waiting on anything; only a FIFO, known to be one by
    // its open descriptor, is opened again in the waiting way.
    int descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return false;
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        close(descriptor);
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        *kind = input_kind::regular;
    } else if (S_ISCHR(status.st_mode)) {
        // A terminal or device read without O_NONBLOCK waits for its data like any reader.
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            close(descriptor);
            return false;
        }
        *kind = input_kind::stream;
    } else if (S_ISFIFO(status.st_mode)) {
        // A FIFO opened without waiting reads as ended while no writer has come: open it again
        // the waiting way (a pipe, unlike a named FIFO, never waits here), and make sure the name
        // still leads to the same FIFO.
        const int waiting = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        const bool same = waiting >= 0 && same_file(file{descriptor}, file{waiting});
        close(descriptor);
        if (!same) {
            if (waiting >= 0) close(waiting);
            return false;
        }
        descriptor = waiting;
        *kind = input_kind::stream;
    } else {
        close(descriptor);
        return false;
    }
    opened->descriptor = descriptor;
    return true;
}

bool read_stream(file opened, void* into, std::uint64_t size, std::uint64_t* got) {
    char* bytes = static_cast<char*>(into);
    std::uint64_t done = 0;
    while (done < size) {
        std::uint64_t n = 0;
        if (!read_some(opened, bytes + done, size - done, &n)) {
            *got = done;
            return false;
        }
        if (n == 0) break;
        done += n;
    }
    *got = done;
    return true;
}

bool read_some(file opened, void* into, std::uint64_t size, std::uint64_t* got) {
    *got = 0;
    const std::uint64_t want = size < largest_transfer ? size : largest_transfer;
    for (;;) {
        const ssize_t n = read(opened.descriptor, into, static_cast<size_t>(want));
        if (n >= 0) {
            *got = static_cast<std::uint64_t>(n);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

}  // namespace platform
