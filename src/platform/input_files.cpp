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

// A named FIFO opened the waiting way at once: opened first without waiting and then again, a
// writer that came for the first open, wrote and left would leave the second waiting for good.
int open_fifo(const char* name, int* error) {
    const int descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) *error = errno;
    return descriptor;
}

bool open_input_reporting(const char* name, file* opened, input_kind* kind, int* error) {
    *error = ENOENT;
    if (name == nullptr || name[0] == '\0') return false;
    struct stat named {};
    const bool fifo = stat(name, &named) == 0 && S_ISFIFO(named.st_mode);
    // O_NONBLOCK keeps the open itself from waiting on anything else (a device's carrier).
    int descriptor = fifo ? open_fifo(name, error) : open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        if (!fifo) *error = errno;
        return false;
    }
    const auto refuse = [&](int reason) {
        close(descriptor);
        *error = reason;
        return false;
    };
    struct stat status {};
    if (fstat(descriptor, &status) != 0) return refuse(errno);
    // A closed standard input, reached by its name, is no input: it must not read as empty.
    if (is_placeholder(file{descriptor})) return refuse(EBADF);
    // The name changed from a FIFO to something else, or the other way, while it was opened.
    if (fifo != S_ISFIFO(status.st_mode)) return refuse(ENOENT);
    if (S_ISREG(status.st_mode)) {
        *kind = input_kind::regular;
    } else if (S_ISCHR(status.st_mode)) {
        // A terminal or device read without O_NONBLOCK waits for its data like any reader.
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(errno);
        *kind = input_kind::stream;
    } else if (fifo) {
        widen_pipe(file{descriptor});
        *kind = input_kind::stream;
    } else {
        return refuse(S_ISDIR(status.st_mode) ? EISDIR : ENODEV);
    }
    opened->descriptor = descriptor;
    *error = 0;
    return true;
}

bool open_any_input(const char* name, file* opened, input_kind* kind) {
    int error = 0;
    return open_input_reporting(name, opened, kind, &error);
}

bool may_read_name(const char* name, int* error) {
    if (faccessat(AT_FDCWD, name, R_OK, AT_EACCESS) == 0) return true;
    *error = errno;
    return false;
}

bool find_inode_place(file opened, inode_place* place) {
    struct stat status {};
    if (fstat(opened.descriptor, &status) != 0) return false;
    place->device = static_cast<std::uint64_t>(status.st_dev);
    place->inode = static_cast<std::uint64_t>(status.st_ino);
    place->known = true;
    return true;
}

bool find_name_place(const char* name, inode_place* place) {
    struct stat status {};
    if (name == nullptr || stat(name, &status) != 0) return false;
    place->device = static_cast<std::uint64_t>(status.st_dev);
    place->inode = static_cast<std::uint64_t>(status.st_ino);
    place->known = true;
    return true;
}

bool find_file_stamp(file opened, file_stamp* stamp) {
    struct stat status {};
    if (fstat(opened.descriptor, &status) != 0) return false;
    stamp->size = static_cast<std::uint64_t>(status.st_size);
    stamp->modified_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    stamp->modified_nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    return true;
}

bool same_inode_place(const inode_place& first, const inode_place& second) {
    return first.known && second.known && first.device == second.device && first.inode == second.inode;
}

}  // namespace platform
