#include "platform/standard_streams.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// True when `named` (a name's status) is the terminal that `descriptor` is. A terminal is a
// device, so any node of that device counts, not only the one the descriptor was opened by.
bool is_terminal_of(const struct stat& named, int descriptor) {
    struct stat open_file {};
    if (!S_ISCHR(named.st_mode) || isatty(descriptor) != 1 || fstat(descriptor, &open_file) != 0) return false;
    if (named.st_rdev == open_file.st_rdev) return true;
    // /dev/tty (device 5, 0 on Linux) stands for the controlling terminal, whichever that is.
    return named.st_rdev == makedev(5, 0) && tcgetsid(descriptor) == getsid(0);
}

// The pipes put in place of closed standard descriptors, by device and inode; none when 0.
struct placeholder {
    dev_t device = 0;
    ino_t inode = 0;
    bool set = false;
};

placeholder placeholders[3];

bool same_as_placeholder(const struct stat& status) {
    for (const placeholder& p : placeholders) {
        if (p.set && p.device == status.st_dev && p.inode == status.st_ino) return true;
    }
    return false;
}

}  // namespace

void keep_standard_descriptors_open() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1) continue;
        // pipe() takes the lowest free descriptors, so its read end lands on this one. Standard
        // input keeps the read end (which reads as ended), the others the write end (whose
        // writes fail, as nothing reads them).
        int ends[2];
        if (pipe(ends) != 0) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != descriptor) close(opened);
            continue;
        }
        if (descriptor == 0) {
            close(ends[1]);
        } else {
            dup2(ends[1], descriptor);
            close(ends[1]);
        }
        struct stat status {};
        if (fstat(descriptor, &status) == 0) placeholders[descriptor] = placeholder{status.st_dev, status.st_ino, true};
    }
}

bool is_placeholder(file opened) {
    struct stat status {};
    return fstat(opened.descriptor, &status) == 0 && same_as_placeholder(status);
}

bool names_placeholder(const char* name) {
    struct stat status {};
    return name != nullptr && stat(name, &status) == 0 && same_as_placeholder(status);
}

namespace {
bool ignored_at_start = false;
}  // namespace

void ignore_broken_pipes() { ignored_at_start = signal(SIGPIPE, SIG_IGN) == SIG_IGN; }

bool names_standard_output(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    struct stat named {};
    struct stat out {};
    return stat(name, &named) == 0 && fstat(1, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino;
}

bool names_standard_input(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    struct stat named {};
    struct stat in {};
    return stat(name, &named) == 0 && fstat(0, &in) == 0 && named.st_dev == in.st_dev && named.st_ino == in.st_ino;
}

bool finished_pipe_on_standard_input(std::uint64_t* bytes) {
    struct stat in {};
    if (fstat(0, &in) != 0 || !S_ISFIFO(in.st_mode) || same_as_placeholder(in)) return false;
    // A pipe reports a hang-up once its last writer has closed it: nothing more can come. (A named
    // FIFO may yet be opened by a new writer; the bytes counted then fall short, as a file's size
    // does when it grows after it was looked up.)
    struct pollfd watched {};
    watched.fd = 0;
    watched.events = POLLIN;
    if (poll(&watched, 1, 0) != 1 || (watched.revents & POLLHUP) == 0) return false;
    int waiting = 0;
    if (ioctl(0, FIONREAD, &waiting) != 0 || waiting < 0) return false;
    *bytes = static_cast<std::uint64_t>(waiting);
    return true;
}

bool names_standard_terminal(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    struct stat named {};
    return stat(name, &named) == 0 && (is_terminal_of(named, 1) || is_terminal_of(named, 2));
}

file standard_output() { return file{1}; }

bool reader_has_gone(file opened) {
    struct pollfd watched {};
    watched.fd = opened.descriptor;
    watched.events = POLLOUT;
    // A pipe whose every reader has closed it polls as an error; a socket or terminal whose far
    // end has gone, as a hang-up. Nothing here waits.
    return poll(&watched, 1, 0) == 1 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

void end_by_broken_pipe_unless_ignored() {
    if (ignored_at_start) return;
    // Default action, unblocked: the process ends as the kernel ends a writer into a closed pipe.
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

bool standard_error_is_terminal() { return isatty(2) == 1; }

void write_to_standard_error(const char* bytes, std::uint64_t size) { (void)write_all(file{2}, bytes, size); }

stream_end close_standard_stream(int* error) {
    const bool placeholder = is_placeholder(file{STDOUT_FILENO});
    const bool failed_before = std::ferror(stdout) != 0;
    const bool close_failed = std::fclose(stdout) != 0;
    const int close_error = errno;
    if (placeholder) {
        *error = EBADF;
        return stream_end::failed_at_close;
    }
    if (close_failed) {
        *error = close_error;
        return stream_end::failed_at_close;
    }
    *error = 0;
    return failed_before ? stream_end::failed_on_the_way : stream_end::written;
}

}  // namespace platform
