#include "output/plan.h"

#include "platform/standard_streams.h"

namespace output {

bool plan_replacement(const char* name, platform::file input, std::uint64_t size, plan* planned) {
    planned->name = name;
    planned->input = input;
    // A closed standard output, reached by its name, is nowhere to write.
    if (name == nullptr || name[0] == '\0' || platform::names_placeholder(name)) return false;
    if (platform::names_standard_output(name)) {
        planned->way = route::standard_output;
        return true;
    }
    platform::name_facts facts;
    if (!platform::look_up_name(name, &facts) || facts.kind == platform::name_kind::directory) return false;
    if (facts.kind == platform::name_kind::other) {
        planned->way = route::stream;
        return true;
    }
    if (!platform::resolve_name(name, planned->folder, planned->last_name)) return false;
    if (facts.kind == platform::name_kind::missing) {
        planned->way = route::new_file;
        return true;
    }
    planned->way = facts.links > 1 ? route::copy_then_overwrite : route::rename_over;
    // Room for the copy while the old file still holds its blocks, and on the copy route for the
    // file's own growth too.
    std::uint64_t needed = size;
    if (planned->way == route::copy_then_overwrite && size > facts.size) needed += size - facts.size;
    platform::folder folder;
    std::uint64_t free_bytes = 0;
    if (!platform::open_folder(planned->folder, &folder)) return false;
    if (platform::query_free_space(folder, &free_bytes) && free_bytes < needed) planned->way = route::overwrite;
    platform::close_folder(folder);
    return true;
}

}  // namespace output
