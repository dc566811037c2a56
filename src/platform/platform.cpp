#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hardware.h"
#include "platform/striped_files.h"

namespace platform {

namespace {

bool is_regular(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

// Reads into [into, into + size) at *offset and on when given (pread, which leaves the file
// position alone and lets threads share a descriptor), else at the file position, until `size`
// bytes are in or the file ends, or after the first read that brings anything when `first_only`;
// *got counts what came, also on a failure.
bool read_loop(int descriptor, char* into, std::uint64_t size, std::uint64_t* offset, std::uint64_t* got,
               bool first_only = false) {
    std::uint64_t done = 0;
    while (done < size && !(first_only && done > 0)) {
        std::uint64_t want = size - done;
        if (want > largest_transfer) want = largest_transfer;
        const ssize_t n = offset != nullptr
                              ? pread(descriptor, into + done, static_cast<size_t>(want), static_cast<off_t>(*offset + done))
                              : read(descriptor, into + done, static_cast<size_t>(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            *got = done;
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    *got = done;
    return true;
}

// Writes go into the kernel in pieces of at most this size. The page cache holds a write's bytes
// in folios as large as the write allows, and large folios need runs of free pages that memory
// whose free pages lie scattered (or, in a virtual machine, were handed back to the host) must
// first gather: a sort in chunks of 2 GiB took 3.8 to 5.3 s in 4 MiB writes after `cat` had freed
// a 2 GiB file's pages, 1.9 s in 128 KiB ones and 1.65 to 1.9 s in 1 MiB ones. Pieces of 1 MiB
// also keep the speed of 4 MiB ones where free memory is plentiful (an in-memory sort of 512 MiB
// of words: 0.373 s against 0.376 s, where 128 KiB ones took 0.442 s).
constexpr std::uint64_t largest_write = std::uint64_t{1} << 20;

// Writes all of [from, from + size), at *offset and on when given (pwrite, which leaves the file
// position alone and lets threads share a descriptor), else at the file position.
bool write_loop(int descriptor, const char* from, std::uint64_t size, std::uint64_t* offset) {
    while (size > 0) {
        std::uint64_t want = size;
        if (want > largest_write) want = largest_write;
        const ssize_t n = offset != nullptr
                              ? pwrite(descriptor, from, static_cast<size_t>(want), static_cast<off_t>(*offset))
                              : write(descriptor, from, static_cast<size_t>(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        from += n;
        size -= static_cast<std::uint64_t>(n);
        if (offset != nullptr) *offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The mask as it was before the stop signals were held: a signal the parent blocked stays blocked.
sigset_t mask_before_hold;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

}  // namespace

bool query_size(file opened, std::uint64_t* size) {
    if (opened.stripes != nullptr) return size_of_striped(*opened.stripes, size);
    struct stat status {};
    if (fstat(opened.descriptor, &status) != 0 || status.st_size < 0) return false;
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool read_at(file opened, void* into, std::uint64_t size, std::uint64_t offset, std::uint64_t* got) {
    if (opened.stripes != nullptr) return read_striped(*opened.stripes, static_cast<char*>(into), size, offset, got);
    return read_loop(opened.descriptor, static_cast<char*>(into), size, &offset, got);
}

bool read_stream(file opened, void* into, std::uint64_t size, std::uint64_t* got) {
    return read_loop(opened.descriptor, static_cast<char*>(into), size, nullptr, got);
}

bool read_some(file opened, void* into, std::uint64_t size, std::uint64_t* got) {
    return read_loop(opened.descriptor, static_cast<char*>(into), size, nullptr, got, true);
}

bool path_exists(const char* name) {
    struct stat status {};
    return name != nullptr && stat(name, &status) == 0;
}

bool open_for_rewrite(const char* name, file* opened) {
    if (name == nullptr || name[0] == '\0') return false;
    const int descriptor = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor < 0) return false;
    opened->descriptor = descriptor;
    return true;
}

bool reserve_size(file opened, std::uint64_t size) {
    if (size == 0 || !is_regular(opened.descriptor)) return true;
    // The kernel checks a file-size limit on every write, not only on growth: an existing file
    // larger than the limit would be overwritten up to the limit and then fail. Refuse up front,
    // the way the kernel refuses a growing write: SIGXFSZ, which ends the process unless ignored.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > static_cast<std::uint64_t>(limit.rlim_cur)) {
        raise(SIGXFSZ);
        errno = EFBIG;
        return false;
    }
    for (;;) {
        // Mode 0 allocates every block of the range, holes included, and grows the file if needed,
        // so later writes into [0, size) cannot fail for lack of space.
        if (fallocate(opened.descriptor, 0, 0, static_cast<off_t>(size)) == 0) return true;
        if (errno == EINTR) continue;
        break;
    }
    if (errno != EOPNOTSUPP) return false;
    // A file system without block reservation: at least claim the growth, past the current end,
    // before overwriting anything, so a full disk shows up while the old content is whole.
    struct stat status {};
    if (fstat(opened.descriptor, &status) != 0) return false;
    const auto current = static_cast<std::uint64_t>(status.st_size);
    if (current >= size) return true;
    static const char zeros[4096] = {};
    for (std::uint64_t at = current; at < size;) {
        std::uint64_t want = size - at;
        if (want > sizeof zeros) want = sizeof zeros;
        const ssize_t n = pwrite(opened.descriptor, zeros, static_cast<size_t>(want), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Leave the file as long as it was: the bytes past the old end were ours alone.
            (void)ftruncate(opened.descriptor, static_cast<off_t>(current));
            return false;
        }
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool write_all(file opened, const void* bytes, std::uint64_t size) {
    return write_loop(opened.descriptor, static_cast<const char*>(bytes), size, nullptr);
}

bool write_all_at(file opened, const void* bytes, std::uint64_t size, std::uint64_t offset) {
    if (opened.stripes != nullptr) return write_striped(*opened.stripes, static_cast<const char*>(bytes), size, offset);
    return write_loop(opened.descriptor, static_cast<const char*>(bytes), size, &offset);
}

int first_write_error(file opened) { return opened.stripes != nullptr ? opened.stripes->write_error.load() : 0; }

bool is_regular_file(file opened) { return is_regular(opened.descriptor); }

bool is_regular_file_at_start(file opened) {
    if (!is_regular(opened.descriptor)) return false;
    const int flags = fcntl(opened.descriptor, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0 && (flags & O_ACCMODE) != O_RDONLY &&
           lseek(opened.descriptor, 0, SEEK_CUR) == 0;
}

bool set_position(file opened, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return lseek(opened.descriptor, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool same_file(file first, file second) {
    struct stat a {};
    struct stat b {};
    return fstat(first.descriptor, &a) == 0 && fstat(second.descriptor, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool cut_to_size(file opened, std::uint64_t size) {
    if (!is_regular(opened.descriptor)) return true;
    return ftruncate(opened.descriptor, static_cast<off_t>(size)) == 0;
}

bool close_file(file opened) {
    if (opened.stripes != nullptr) return close_striped(opened.stripes);
    if (opened.descriptor < 0) return true;
    // On Linux the descriptor is gone even when close reports an error; never retry it.
    return close(opened.descriptor) == 0;
}

std::uint64_t mapped_block_bytes(std::uint64_t size) {
    const std::uint64_t length = size == 0 ? 1 : size;
    if (length < huge_page_threshold) return length;
    return (length + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
}

void* allocate_block(std::uint64_t size) {
    const std::uint64_t length = mapped_block_bytes(size);
    if (length < least_mapped_block_bytes) return std::calloc(1, static_cast<size_t>(length));
    if (length > static_cast<std::uint64_t>(PTRDIFF_MAX) - huge_page_bytes) return nullptr;
    const bool huge = length >= huge_page_threshold;
    // A huge block is mapped a huge page longer, and the ends cut off, to start on a boundary.
    const std::uint64_t mapped = huge ? length + huge_page_bytes : length;
    void* block = mmap(nullptr, static_cast<size_t>(mapped), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if (!huge) return block;
    char* const start = static_cast<char*>(block);
    const auto misalignment = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(start) % huge_page_bytes);
    const std::uint64_t head = misalignment == 0 ? 0 : huge_page_bytes - misalignment;
    if (head > 0) (void)munmap(start, static_cast<size_t>(head));
    (void)munmap(start + head + length, static_cast<size_t>(huge_page_bytes - head));
    (void)madvise(start + head, static_cast<size_t>(length), MADV_HUGEPAGE);
    return start + head;
}

void free_block(void* block, std::uint64_t size) {
    if (block == nullptr) return;
    const std::uint64_t length = mapped_block_bytes(size);
    if (length < least_mapped_block_bytes) {
        std::free(block);
        return;
    }
    munmap(block, static_cast<size_t>(length));
}

void allow_most_open_files() {
    struct rlimit limit {};
    // An unbounded hard limit is still bounded by the kernel's nr_open; ask for a number it takes.
    constexpr rlim_t most_asked = rlim_t{1} << 20;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max || limit.rlim_cur >= most_asked) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > most_asked ? most_asked : limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t open_file_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

int last_error_number() { return errno; }

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

void hold_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, &mask_before_hold);
}

void release_stop_signals() { pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr); }

}  // namespace platform
