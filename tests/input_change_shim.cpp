// A library preloaded into rowsift that changes its input the moment the sort first reads its
// temporary storage back: every chunk has been read by then, and the merge is about to begin, as
// another process that ignores the lock would change the file. It takes over pread and pread64;
// on the first call on a file in INPUT_CHANGE_FOLDER it changes INPUT_CHANGE_FILE as INPUT_CHANGE
// says:
//   flip:N  the byte at offset N has its lowest bit flipped, the file's times put back as they were
//           (only the bytes tell);
//   touch   its time of change moved on a second, the bytes as they were;
//   grow    a line appended;
//   cut:N   the file cut to N bytes.
// It then writes what it did to INPUT_CHANGE_REPORT, so that a test knows the change was made.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "preload_shim_support.h"

namespace {

std::atomic<bool> changed{false};
pthread_mutex_t changing = PTHREAD_MUTEX_INITIALIZER;

using preload_shim::in_folder;
using preload_shim::real_pread;

bool change(const char* name, const char* how) {
    const int file = open(name, O_RDWR);
    if (file < 0) return false;
    struct stat before {};
    bool done = fstat(file, &before) == 0;
    if (done && std::strncmp(how, "flip:", 5) == 0) {
        const off_t at = std::strtoll(how + 5, nullptr, 10);
        char byte = 0;
        done = real_pread(file, &byte, 1, at) == 1;
        byte = static_cast<char>(byte ^ 1);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        done = done && pwrite(file, &byte, 1, at) == 1 && futimens(file, times) == 0;
    } else if (done && std::strcmp(how, "touch") == 0) {
        struct timespec later = before.st_mtim;
        later.tv_sec += 1;
        const struct timespec times[2] = {before.st_atim, later};
        done = futimens(file, times) == 0;
    } else if (done && std::strcmp(how, "grow") == 0) {
        static const char line[] = "appended\r\n";
        done = pwrite(file, line, sizeof line - 1, before.st_size) == static_cast<ssize_t>(sizeof line - 1);
    } else if (done && std::strncmp(how, "cut:", 4) == 0) {
        done = ftruncate(file, std::strtoll(how + 4, nullptr, 10)) == 0;
    } else {
        done = false;
    }
    close(file);
    return done;
}

void change_once(int descriptor) {
    if (changed.load()) return;
    const char* folder = std::getenv("INPUT_CHANGE_FOLDER");
    const char* name = std::getenv("INPUT_CHANGE_FILE");
    const char* how = std::getenv("INPUT_CHANGE");
    const char* report = std::getenv("INPUT_CHANGE_REPORT");
    if (folder == nullptr || name == nullptr || how == nullptr || report == nullptr || !in_folder(descriptor, folder)) return;
    pthread_mutex_lock(&changing);
    if (!changed.load() && change(name, how)) {
        const int out = open(report, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            (void)write(out, how, std::strlen(how));
            close(out);
        }
    }
    changed.store(true);
    pthread_mutex_unlock(&changing);
}

}  // namespace

extern "C" ssize_t pread(int descriptor, void* into, size_t size, off_t offset) {
    change_once(descriptor);
    return real_pread(descriptor, into, size, offset);
}

extern "C" ssize_t pread64(int descriptor, void* into, size_t size, off_t offset) {
    change_once(descriptor);
    return real_pread(descriptor, into, size, offset);
}
