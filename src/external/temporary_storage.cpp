/*
 * Settles where temporary data goes, then works from that choice: the path choose_folder leaves in
 * a temporary_folder is what create_storage and has_room take, so it means something only after
 * folder_choice::chosen.
 */
#include "external/temporary_storage.h"

#include <cstring>

#include "platform/file_replacement.h"
#include "platform/striped_files.h"

namespace external {

folder_choice choose_folder(const char* tmpdir_value, const char* output_name, temporary_folder* chosen) {
    if (tmpdir_value != nullptr && tmpdir_value[0] != '\0') {
        const std::size_t length = std::strlen(tmpdir_value);
        // The terminating NUL needs a byte too, so a value exactly as long as the array is
        // refused, and `chosen` is then left untouched.
        if (length + 1 > sizeof chosen->path) return folder_choice::too_long;
        std::memcpy(chosen->path, tmpdir_value, length + 1);
        return folder_choice::chosen;
    }
    platform::name_facts output{};
    // A failed lookup is no error yet: it goes on to resolve_name below, as does a name of neither
    // kind tested here.
    if (output_name != nullptr && output_name[0] != '\0' && platform::look_up_name(output_name, &output)) {
        // A folder is no output at all.
        if (output.kind == platform::name_kind::directory) return folder_choice::output_unusable;
        // A device's or a FIFO's folder (/dev, often) is no place for data.
        if (output.kind == platform::name_kind::other) {
            std::memcpy(chosen->path, ".", 2);
            return folder_choice::chosen;
        }
    }
    // Filled for resolve_name's sake and not read: only the folder matters here.
    char last_name[platform::longest_path];
    return platform::resolve_name(output_name, chosen->path, last_name) ? folder_choice::chosen
                                                                        : folder_choice::output_unusable;
}

bool create_storage(const temporary_folder& folder, platform::file* created) {
    return platform::create_striped_file(folder.path, storage_stripes, storage_stripe_bytes, created);
}

bool has_room(const temporary_folder& folder, std::uint64_t bytes) {
    platform::folder opened;
    if (!platform::open_folder(folder.path, &opened)) return true;
    std::uint64_t free_bytes = 0;
    const bool known = platform::query_free_space(opened, &free_bytes);
    // Closed before the result is judged, so a failed query leaves no folder open either.
    platform::close_folder(opened);
    return !known || free_bytes >= bytes;
}

}  // namespace external
