#include "platform/file_replacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/random_bytes.h"

namespace platform {

namespace {

// Linux's NAME_MAX: the longest name of one folder entry.
constexpr std::size_t longest_entry_name = 255;
// Random names tried before giving up on finding a free one.
constexpr int most_name_tries = 100;
// How much of the original name a hidden name keeps, so that it fits in longest_entry_name.
constexpr std::size_t hidden_name_keeps = longest_entry_name - sizeof(".rowsift-XXXXXX") - 1;

// A fresh ".like.rowsift-XXXXXX", with six random letters or digits.
void make_hidden_name(const char* like, char* hidden) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6];
    fill_random(random, sizeof random);
    char suffix[7];
    // The array's closing NUL is left out of the 62 choices, or a name could end early. A random
    // byte of 200 gives 200 % 62 = 14, the letter O.
    for (std::size_t i = 0; i < sizeof random; ++i) suffix[i] = letters[random[i] % (sizeof letters - 1)];
    suffix[6] = '\0';
    // At most 238 bytes of `like` are kept: with the leading dot and the 15 bytes of the suffix
    // that makes 254, within the 255 an entry may have.
    std::snprintf(hidden, longest_path, ".%.*s.rowsift-%s", static_cast<int>(hidden_name_keeps), like, suffix);
}

// Copies bytes [from, size) of `source` to `into` from `to` on, where the kernel cannot copy them
// itself. Fails on any read or write error, or when the source ends early.
bool copy_through_buffer(file source, file into, std::uint64_t from, std::uint64_t to, std::uint64_t size) {
    // One buffer serves every call and stays off the stack, so two threads must not copy through
    // it at the same time.
    static char buffer[1 << 16];
    while (from < size) {
        const std::uint64_t want = std::min<std::uint64_t>(size - from, sizeof buffer);
        std::uint64_t got = 0;
        // `want` never reaches past `size`, so a short read means that the source ended early. For
        // 100000 bytes the reads are 65536 and then 34464.
        if (!read_at(source, buffer, want, from, &got) || got != want) return false;
        if (!write_all_at(into, buffer, got, to)) return false;
        from += got;
        to += got;
    }
    return true;
}

bool lock(file opened, int operation) {
    for (;;) {
        if (flock(opened.descriptor, operation) == 0) return true;
        // A signal that interrupts the wait is no refusal, so the lock is asked for again.
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool open_folder(const char* path, folder* opened) {
    // O_PATH needs no read permission on the folder itself, and the descriptor still serves as the
    // starting point of the *at calls.
    const int descriptor = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    opened->descriptor = descriptor;
    return true;
}

void close_folder(folder opened) {
    if (opened.descriptor >= 0) close(opened.descriptor);
}

// f_bavail counts units of f_frsize bytes: 1000 free units of 4096 bytes are 4096000 bytes. Both
// are widened before they are multiplied.
bool query_free_space(folder in, std::uint64_t* bytes) {
    struct statvfs space {};
    if (fstatvfs(in.descriptor, &space) != 0) return false;
    *bytes = static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize);
    return true;
}

bool query_file_system(folder in, std::uint64_t* id) {
    struct stat status {};
    if (fstat(in.descriptor, &status) != 0) return false;
    *id = static_cast<std::uint64_t>(status.st_dev);
    return true;
}

bool open_existing_for_writing(folder in, const char* name, file* opened) {
    const int descriptor = openat(in.descriptor, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    // The kind is checked on the open descriptor, not on the name, so it holds for the very file
    // that will be written.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return false;
    }
    opened->descriptor = descriptor;
    return true;
}

flush_result flush_to_storage(file opened) {
    for (;;) {
        if (fdatasync(opened.descriptor) == 0) return flush_result::on_storage;
        if (errno == EINTR) continue;
        return errno == EINVAL || errno == EROFS ? flush_result::cannot_tell : flush_result::failed;
    }
}

bool create_hidden_file(folder in, const char* like, unsigned mode, file* created, char* hidden) {
    for (int attempt = 0; attempt < most_name_tries; ++attempt) {
        make_hidden_name(like, hidden);
        // O_EXCL makes a taken name fail with EEXIST instead of opening another's file. Only that
        // error is worth a fresh name; any other ends the tries.
        const int descriptor = openat(in.descriptor, hidden, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      static_cast<mode_t>(mode));
        if (descriptor >= 0) {
            created->descriptor = descriptor;
            return true;
        }
        if (errno != EEXIST) break;
    }
    hidden[0] = '\0';
    return false;
}

bool create_new_file(folder in, const char* like, unsigned mode, file* created, char* hidden) {
    // O_TMPFILE takes the folder, here ".", instead of a name. O_EXCL must stay out of these
    // flags, as it would forbid linking the file later.
    const int descriptor = openat(in.descriptor, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    if (descriptor >= 0) {
        hidden[0] = '\0';
        created->descriptor = descriptor;
        return true;
    }
    // EISDIR and EOPNOTSUPP are how kernels and file systems without unnamed files answer; a
    // refusal for any other reason (no such folder, no permission, no space) is a refusal.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        hidden[0] = '\0';
        return false;
    }
    return create_hidden_file(in, like, mode, created, hidden);
}

// Linking never replaces an existing entry, which is why the file gets a fresh hidden name first
// and needs rename_over to take the place of an old one.
bool name_new_file(file unnamed, folder in, const char* like, char* hidden) {
    char via_proc[64];
    std::snprintf(via_proc, sizeof via_proc, "/proc/self/fd/%d", unnamed.descriptor);
    for (int attempt = 0; attempt < most_name_tries; ++attempt) {
        make_hidden_name(like, hidden);
        // Linking an open file by its descriptor needs a privilege on older kernels; its /proc
        // entry does not.
        if (linkat(unnamed.descriptor, "", in.descriptor, hidden, AT_EMPTY_PATH) == 0) return true;
        // After EEXIST the second way is skipped, since the name is taken for it too. The test
        // below then sees the error of whichever link was tried last.
        if (errno != EEXIST && linkat(AT_FDCWD, via_proc, in.descriptor, hidden, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) break;
    }
    hidden[0] = '\0';
    return false;
}

bool rename_over(folder in, const char* from, const char* to) {
    return renameat(in.descriptor, from, in.descriptor, to) == 0;
}

// With no flags unlinkat refuses a folder, so only other entries can be removed.
bool remove_name(folder in, const char* name) { return unlinkat(in.descriptor, name, 0) == 0; }

// The kernel advances `from` and `to` itself and may copy less than asked, so the loop runs until
// `from` reaches `size`. A size of 0 succeeds without a copy. The descriptors' own file positions
// neither matter nor move.
bool copy_file_into(file source, file into, std::uint64_t size) {
    loff_t from = 0;
    loff_t to = 0;
    for (;;) {
        if (static_cast<std::uint64_t>(from) >= size) return true;
        const std::uint64_t left = size - static_cast<std::uint64_t>(from);
        const ssize_t n = copy_file_range(source.descriptor, &from, into.descriptor, &to,
                                          static_cast<size_t>(std::min(left, largest_transfer)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) continue;
        // These errors mean that the kernel cannot copy between this pair of files. The buffer
        // takes over at the offsets already reached, so nothing is copied twice.
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            return copy_through_buffer(source, into, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to),
                                       size);
        }
        return false;  // an error, or the source ended early
    }
}

bool copy_named_file_into(folder in, const char* name, file into, std::uint64_t size) {
    // O_NOFOLLOW makes a symbolic link under this name a failure, so its target is not copied by
    // mistake.
    const int source = openat(in.descriptor, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source < 0) return false;
    const bool copied = copy_file_into(file{source}, into, size);
    close(source);
    return copied;
}

// The lock belongs to the open file, not to the name, and asking again through the same descriptor
// converts it from shared to exclusive or back.
bool lock_exclusive(file opened) { return lock(opened, LOCK_EX); }

bool lock_shared(file opened) { return lock(opened, LOCK_SH); }

bool unlock(file opened) {
    if (flock(opened.descriptor, LOCK_UN) == 0) return true;
    // The kernel drops a flock as the last descriptor of its open file closes, which never fails:
    // a fresh open file of the same file, put in place of the old one, closes it.
    const int flags = fcntl(opened.descriptor, F_GETFL);
    if (flags < 0) return false;
    char own_name[32];
    std::snprintf(own_name, sizeof own_name, "/proc/self/fd/%d", opened.descriptor);
    const int fresh = open(own_name, (flags & (O_ACCMODE | O_APPEND | O_NONBLOCK)) | O_CLOEXEC | O_NOCTTY);
    if (fresh < 0) return false;
    struct stat before {};
    struct stat after {};
    const bool same = fstat(opened.descriptor, &before) == 0 && fstat(fresh, &after) == 0 &&
                      before.st_dev == after.st_dev && before.st_ino == after.st_ino;
    const bool replaced = same && dup3(fresh, opened.descriptor, O_CLOEXEC) == opened.descriptor;
    close(fresh);
    return replaced;
}

}  // namespace platform
