#include "platform/temporary_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// The unique name's pattern, for file systems without O_TMPFILE; the name lives only between
// mkstemp and unlink.
constexpr char unique_name[] = "/.rowsift-run-XXXXXX";

}  // namespace

bool create_unnamed_file(const char* folder, file* created) {
    if (folder == nullptr || folder[0] == '\0') return false;
    const int descriptor = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        created->descriptor = descriptor;
        return true;
    }
    // EISDIR and EOPNOTSUPP are how kernels and file systems without O_TMPFILE answer; anything
    // else (no such folder, no permission, no space) would fail the same way with a name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    const std::size_t length = std::strlen(folder);
    if (length > longest_path) return false;
    char name[longest_path + sizeof unique_name];
    std::memcpy(name, folder, length);
    std::memcpy(name + length, unique_name, sizeof unique_name);
    const int named = mkostemp(name, O_CLOEXEC);
    if (named < 0) return false;
    if (unlink(name) != 0) {
        close(named);
        return false;
    }
    created->descriptor = named;
    return true;
}

bool release_range(file opened, std::uint64_t offset, std::uint64_t size) {
    if (size == 0) return true;
    return fallocate(opened.descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(size)) == 0;
}

}  // namespace platform
