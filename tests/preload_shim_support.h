// What the libraries preloaded into the programs by the tests share: the kernel's own pread,
// which a shim that takes over pread calls to read for real, and whether a descriptor's file lies
// in a given folder. Header only, so that each shim stays one shared object of its own.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace preload_shim {

inline ssize_t real_pread(int descriptor, void* into, size_t size, off_t offset) {
    return static_cast<ssize_t>(syscall(SYS_pread64, descriptor, into, size, offset));
}

inline bool in_folder(int descriptor, const char* folder) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) return false;
    target[length] = '\0';
    const std::size_t folder_length = std::strlen(folder);
    return std::strncmp(target, folder, folder_length) == 0 && target[folder_length] == '/';
}

}  // namespace preload_shim
