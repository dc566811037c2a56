#include "platform/input_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/standard_streams.h"

namespace platform {

namespace {

constexpr int largest_pipe_bytes = 1 << 20;

}  // namespace

void widen_pipe(file opened) {
    // A pipe's default 64 KiB means a wake-up of each side for every 64 KiB; a larger one lets
    // the writer run ahead (the most an unprivileged process may set; refused, or not a pipe, it
    // stays as it was; one made larger already is not shrunk).
    const int size = fcntl(opened.descriptor, F_GETPIPE_SZ);
    if (size > 0 && size < largest_pipe_bytes) (void)fcntl(opened.descriptor, F_SETPIPE_SZ, largest_pipe_bytes);
}

bool open_any_input(const char* name, file* opened, input_kind* kind) {
    if (name == nullptr || name[0] == '\0') return false;
    // O_NONBLOCK keeps the open itself from waiting on anything; only a FIFO, known to be one by
    // its open descriptor, is opened again in the waiting way.
    int descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return false;
    struct stat status {};
    // A closed standard input, reached by its name, is no input: it must not read as empty.
    if (fstat(descriptor, &status) != 0 || is_placeholder(file{descriptor})) {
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
        widen_pipe(file{descriptor});
        *kind = input_kind::stream;
    } else {
        close(descriptor);
        return false;
    }
    opened->descriptor = descriptor;
    return true;
}

}  // namespace platform
