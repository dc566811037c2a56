/*
 * Creates a file that no name leads to, and frees byte ranges of a file, through the striped code
 * when it has stripes and by fallocate otherwise.
 */
#include "platform/temporary_files.h"

#include <fcntl.h>

#include "platform/file_replacement.h"
#include "platform/striped_files.h"

namespace platform {

bool create_unnamed_file(const char* folder_path, file* created) {
    if (folder_path == nullptr || folder_path[0] == '\0') return false;
    folder in;
    if (!open_folder(folder_path, &in)) return false;
    char hidden[longest_path];
    bool made = create_new_file(in, "run", 0600, created, hidden);
    // A file system without unnamed files gives a named one: its name goes at once.
    if (made && hidden[0] != '\0' && !remove_name(in, hidden)) {
        // A file that kept its name could outlive the process, so it is closed and the caller's
        // handle reset.
        close_file(*created);
        *created = file{};
        made = false;
    }
    close_folder(in);
    return made;
}

bool release_range(file opened, std::uint64_t offset, std::uint64_t size) {
    // fallocate refuses a length of zero, so an empty range succeeds here.
    if (size == 0) return true;
    if (opened.stripes != nullptr) return release_striped(*opened.stripes, offset, size);
    return fallocate(opened.descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(size)) == 0;
}

}  // namespace platform
