#include "external/temporary_storage.h"

#include <algorithm>
#include <cstring>

#include "platform/file_replacement.h"
#include "platform/striped_files.h"

namespace external {

namespace {

// Beside the output: its real folder, or the current folder for a device or a FIFO.
folder_choice beside_output(const char* output_name, temporary_folder* chosen) {
    platform::name_facts output{};
    if (output_name != nullptr && output_name[0] != '\0' && platform::look_up_name(output_name, &output)) {
        // A folder is no output at all.
        if (output.kind == platform::name_kind::directory) return folder_choice::output_unusable;
        // A device's or a FIFO's folder (/dev, often) is no place for data.
        if (output.kind == platform::name_kind::other) {
            chosen->paths = {std::string(1, '.')};
            chosen->named = chosen->paths.front();
            return folder_choice::chosen;
        }
    }
    char folder_path[platform::longest_path];
    char last_name[platform::longest_path];
    if (!platform::resolve_name(output_name, folder_path, last_name)) return folder_choice::output_unusable;
    chosen->paths = {folder_path};
    chosen->named = chosen->paths.front();
    return folder_choice::chosen;
}

// The parts of a file in `folders` folders: at least storage_stripes, and as many for every
// folder, as far as a file's parts go.
unsigned parts_for(std::size_t folders) {
    if (folders >= platform::most_file_stripes) return platform::most_file_stripes;
    const auto each = static_cast<unsigned>(folders);
    return std::min((storage_stripes + each - 1) / each * each, platform::most_file_stripes);
}

}  // namespace

folder_choice choose_folder(const std::vector<std::string>& given, const char* output_name, temporary_folder* chosen) {
    chosen->next = 0;
    if (given.empty()) return beside_output(output_name, chosen);
    for (const std::string& path : given) {
        if (path.size() + 1 > platform::longest_path) {
            chosen->named = path;
            return folder_choice::too_long;
        }
    }
    chosen->paths = given;
    chosen->named = given.front();
    return folder_choice::chosen;
}

bool create_storage(temporary_folder& folder, platform::file* created) {
    const std::size_t count = folder.paths.size();
    if (count == 0) return false;
    const unsigned parts = parts_for(count);
    // The folders in the order this file's parts take them.
    const char* in_turn[platform::most_file_stripes] = {};
    const unsigned taken = static_cast<unsigned>(std::min<std::size_t>(count, parts));
    for (unsigned i = 0; i < taken; ++i) in_turn[i] = folder.paths[(folder.next + i) % count].c_str();
    unsigned failed = 0;
    if (!platform::create_striped_file(in_turn, taken, parts, storage_stripe_bytes, created, &failed)) {
        folder.named = in_turn[failed];
        return false;
    }
    folder.next = (folder.next + 1) % count;
    return true;
}

bool has_room(const temporary_folder& folder, std::uint64_t bytes) {
    std::vector<std::uint64_t> counted;  // the file systems already counted
    std::uint64_t free_in_all = 0;
    for (const std::string& path : folder.paths) {
        platform::folder opened;
        if (!platform::open_folder(path.c_str(), &opened)) return true;
        std::uint64_t free_bytes = 0;
        std::uint64_t file_system = 0;
        const bool known = platform::query_free_space(opened, &free_bytes) &&
                           platform::query_file_system(opened, &file_system);
        platform::close_folder(opened);
        if (!known) return true;
        if (std::find(counted.begin(), counted.end(), file_system) != counted.end()) continue;
        counted.push_back(file_system);
        free_in_all = free_bytes > UINT64_MAX - free_in_all ? UINT64_MAX : free_in_all + free_bytes;
    }
    return free_in_all >= bytes;
}

}  // namespace external
