#include "output/plan.h"

#include "platform/standard_streams.h"

namespace output {

namespace {

// The error number open gives a name that leads nowhere.
constexpr int no_such_file = 2;

}  // namespace

bool plan_replacement(const char* name, platform::file input, std::uint64_t size, plan* planned) {
    planned->name = name;
    planned->input = input;
    // A closed standard output, reached by its name, is nowhere to write.
    if (name == nullptr || name[0] == '\0' || platform::names_placeholder(name)) {
        planned->error = no_such_file;
        return false;
    }
    if (platform::names_standard_output(name)) {
        planned->way = route::standard_output;
        return true;
    }
    platform::located_name& found = planned->found;
    if (!platform::locate_name(name, &found, planned->folder, planned->last_name, &planned->error)) return false;
    if (found.facts.kind == platform::name_kind::other) {
        planned->way = route::stream;
        return true;
    }
    if (found.facts.kind == platform::name_kind::missing) {
        planned->way = route::new_file;
        return true;
    }
    planned->way = found.facts.links > 1 ? route::copy_then_overwrite : route::rename_over;
    // Room for the copy while the old file still holds its blocks, and on the copy route for the
    // file's own growth too.
    std::uint64_t needed = size;
    if (planned->way == route::copy_then_overwrite && size > found.facts.size) needed += size - found.facts.size;
    std::uint64_t free_bytes = 0;
    if (platform::query_free_space(found.in, &free_bytes) && free_bytes < needed) planned->way = route::overwrite;
    return true;
}

void release_plan(plan& planned) { platform::release_location(planned.found); }

}  // namespace output
