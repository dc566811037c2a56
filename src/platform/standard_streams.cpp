#include "platform/standard_streams.h"

#include <csignal>

#include <fcntl.h>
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

}  // namespace

void keep_standard_descriptors_open() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1) continue;
        // open() takes the lowest free descriptor: this one.
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != descriptor) close(opened);
    }
}

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

bool names_standard_output(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    struct stat named {};
    struct stat out {};
    return stat(name, &named) == 0 && fstat(1, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino;
}

bool names_standard_terminal(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    struct stat named {};
    return stat(name, &named) == 0 && (is_terminal_of(named, 1) || is_terminal_of(named, 2));
}

file standard_output() { return file{1}; }

bool standard_error_is_terminal() { return isatty(2) == 1; }

void write_to_standard_error(const char* bytes, std::uint64_t size) { (void)write_all(file{2}, bytes, size); }

}  // namespace platform
