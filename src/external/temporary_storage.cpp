#include "external/temporary_storage.h"

#include <cstring>

#include "platform/file_replacement.h"
#include "platform/temporary_files.h"

namespace external {

namespace {

bool keep(const char* text, std::size_t length, temporary_folder* chosen) {
    if (length + 1 > sizeof chosen->path) return false;
    std::memcpy(chosen->path, text, length);
    chosen->path[length] = '\0';
    return true;
}

}  // namespace

bool choose_folder(const char* tmpdir_value, const char* output_name, temporary_folder* chosen) {
    if (tmpdir_value != nullptr && tmpdir_value[0] != '\0') {
        return keep(tmpdir_value, std::strlen(tmpdir_value), chosen);
    }
    // A device's or a FIFO's folder (/dev, often) is no place for data.
    platform::name_facts output{};
    if (output_name == nullptr || (platform::look_up_name(output_name, &output) && output.kind == platform::name_kind::other)) {
        return keep(".", 1, chosen);
    }
    const char* slash = std::strrchr(output_name, '/');
    if (slash == nullptr) return keep(".", 1, chosen);
    if (slash == output_name) return keep("/", 1, chosen);
    return keep(output_name, static_cast<std::size_t>(slash - output_name), chosen);
}

bool create_storage(const temporary_folder& folder, platform::file* created) {
    return platform::create_unnamed_file(folder.path, created);
}

bool has_room(const temporary_folder& folder, std::uint64_t bytes) {
    platform::folder opened;
    if (!platform::open_folder(folder.path, &opened)) return true;
    std::uint64_t free_bytes = 0;
    const bool known = platform::query_free_space(opened, &free_bytes);
    platform::close_folder(opened);
    return !known || free_bytes >= bytes;
}

}  // namespace external
