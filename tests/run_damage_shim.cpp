// A library preloaded into rowsift or rowsort that damages their temporary storage the moment they
// first read it back, as a failing disk or another process would while the sort runs: every run
// is written by then, and what is read from then on is the damaged file. It takes over pread and
// pread64; on the first call on a file in RUN_DAMAGE_FOLDER it changes that folder's storage (its
// first RUN_DAMAGE_STRIPES parts, "count:stripe bytes", in the order they were made) as
// RUN_DAMAGE says:
//   flip-first, flip-middle, flip-last: one bit of a byte near the storage's start, middle or end
//     (a content byte: never a line end, so that an unchecked run would give changed lines);
//   cut: the storage's last 1000 bytes gone, its last block cut short.
// It then writes what it did to RUN_DAMAGE_REPORT, so that a test knows the damage was done.
// Every other read goes through unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "preload_shim_support.h"

namespace {

constexpr unsigned most_parts = 16;
constexpr std::uint64_t cut_bytes = 1000;
constexpr std::uint64_t first_byte = 1000;

std::atomic<bool> damaged{false};
pthread_mutex_t damaging = PTHREAD_MUTEX_INITIALIZER;

using preload_shim::in_folder;
using preload_shim::real_pread;

struct storage {
    int parts[most_parts] = {};
    unsigned count = 0;
    std::uint64_t stripe_bytes = 0;
};

// The part and its offset that hold byte `offset` of the whole.
void place_of(const storage& s, std::uint64_t offset, int* part, std::uint64_t* local) {
    const std::uint64_t stripe = offset / s.stripe_bytes;
    *part = s.parts[stripe % s.count];
    *local = stripe / s.count * s.stripe_bytes + offset % s.stripe_bytes;
}

std::uint64_t whole_size(const storage& s) {
    std::uint64_t whole = 0;
    for (unsigned p = 0; p < s.count; ++p) {
        struct stat status {};
        if (fstat(s.parts[p], &status) != 0 || status.st_size == 0) continue;
        const auto last = static_cast<std::uint64_t>(status.st_size) - 1;
        const std::uint64_t stripe = last / s.stripe_bytes * s.count + p;
        whole = std::max(whole, stripe * s.stripe_bytes + last % s.stripe_bytes + 1);
    }
    return whole;
}

bool find_storage(const char* folder, const char* stripes, storage* s) {
    unsigned count = 0;
    unsigned long long stripe_bytes = 0;
    if (std::sscanf(stripes, "%u:%llu", &count, &stripe_bytes) != 2 || count == 0 || stripe_bytes == 0) return false;
    int found[256];
    unsigned found_count = 0;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return false;
    while (dirent* entry = readdir(listing)) {
        const int descriptor = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || descriptor == dirfd(listing)) continue;
        if (found_count < 256 && in_folder(descriptor, folder)) found[found_count++] = descriptor;
    }
    closedir(listing);
    // The storage is the first file made there; a later merge's files have higher descriptors.
    std::sort(found, found + found_count);
    s->count = std::min({count, found_count, most_parts});
    std::copy(found, found + s->count, s->parts);
    s->stripe_bytes = stripe_bytes;
    return s->count > 0;
}

void report(const char* what) {
    const char* name = std::getenv("RUN_DAMAGE_REPORT");
    if (name == nullptr) return;
    const int descriptor = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) return;
    const ssize_t written = write(descriptor, what, std::strlen(what));
    (void)written;
    close(descriptor);
}

void damage(const char* folder) {
    const char* how = std::getenv("RUN_DAMAGE");
    const char* stripes = std::getenv("RUN_DAMAGE_STRIPES");
    storage s;
    if (how == nullptr || stripes == nullptr || !find_storage(folder, stripes, &s)) return;
    const std::uint64_t whole = whole_size(s);
    if (whole <= 2 * (first_byte + cut_bytes)) return;
    char what[256];
    if (std::strcmp(how, "cut") == 0) {
        int part = 0;
        std::uint64_t local = 0;
        place_of(s, whole - 1, &part, &local);
        if (ftruncate(part, static_cast<off_t>(local + 1 > cut_bytes ? local + 1 - cut_bytes : 0)) != 0) return;
        std::snprintf(what, sizeof what, "cut %llu bytes of %llu\n", static_cast<unsigned long long>(cut_bytes),
                      static_cast<unsigned long long>(whole));
        report(what);
        return;
    }
    std::uint64_t offset = 0;
    int step = 1;
    if (std::strcmp(how, "flip-first") == 0) {
        offset = first_byte;
    } else if (std::strcmp(how, "flip-middle") == 0) {
        offset = whole / 2;
    } else if (std::strcmp(how, "flip-last") == 0) {
        offset = whole - 1;
        step = -1;
    } else {
        return;
    }
    for (unsigned tries = 0; tries < 64; ++tries, offset += static_cast<std::uint64_t>(static_cast<std::int64_t>(step))) {
        int part = 0;
        std::uint64_t local = 0;
        place_of(s, offset, &part, &local);
        unsigned char byte = 0;
        if (real_pread(part, &byte, 1, static_cast<off_t>(local)) != 1) return;
        if (byte == '\n' || byte == '\r') continue;
        byte ^= 0x01;
        if (syscall(SYS_pwrite64, part, &byte, 1, static_cast<off_t>(local)) != 1) return;
        std::snprintf(what, sizeof what, "flipped byte %llu of %llu\n", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(whole));
        report(what);
        return;
    }
}

ssize_t damaging_pread(int descriptor, void* into, size_t size, off_t offset) {
    if (!damaged.load(std::memory_order_acquire)) {
        const char* folder = std::getenv("RUN_DAMAGE_FOLDER");
        if (folder != nullptr && in_folder(descriptor, folder)) {
            pthread_mutex_lock(&damaging);
            if (!damaged.load(std::memory_order_relaxed)) {
                damage(folder);
                damaged.store(true, std::memory_order_release);
            }
            pthread_mutex_unlock(&damaging);
        }
    }
    return real_pread(descriptor, into, size, offset);
}

}  // namespace

extern "C" ssize_t pread(int descriptor, void* into, size_t size, off_t offset) {
    return damaging_pread(descriptor, into, size, offset);
}

extern "C" ssize_t pread64(int descriptor, void* into, size_t size, off64_t offset) {
    return damaging_pread(descriptor, into, size, static_cast<off_t>(offset));
}
