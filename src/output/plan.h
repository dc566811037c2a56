// Where the output goes and how it replaces what is there: one of six routes, chosen from the
// output name, the input file and the size of the new content, by looking only (nothing on disk
// changes). Takes the name as the user gave it; gives the route, the folder the file really lies
// in (held open, with the file itself) and its name there, as the kernel's own lookup of the name
// finds them. Fails only when the name cannot lead to a file that could be written.
#pragma once

#include <cstdint>

#include "platform/file_replacement.h"
#include "platform/platform.h"

namespace output {

enum class route {
    stream,               // a FIFO, device or socket: written in sequence, as it is
    standard_output,      // the very file descriptor 1 is: written in sequence through it
    new_file,             // a free name: a new file in its folder, named once it is complete
    rename_over,          // a complete new copy, given the old file's identity, renamed over it
    copy_then_overwrite,  // a complete hidden copy beside the file, then the file overwritten
    overwrite,            // no room for a second copy: the file overwritten in place alone
};

struct plan {
    route way = route::stream;
    const char* name = nullptr;  // as the user gave it
    platform::located_name found;  // new_file and the routes over a file: its folder, the file
    char folder[platform::longest_path] = {};  // stream and standard_output: unused
    char last_name[platform::longest_path] = {};
    platform::file input;  // whose old content the run holds in memory
    int error = 0;         // why the name cannot be used, when planning fails
};

// Decides the route for `name`. A name leading to descriptor 1's file is standard_output; an
// existing directory fails; any other existing file that is no regular one is a stream. A free
// name (or a symbolic link to one) is a new_file in its real folder. An existing regular file,
// reached through any symbolic links, is replaced by rename_over, or by copy_then_overwrite when
// it has other hard links, or by overwrite when its file system has no room for a second copy of
// `size` bytes (the copy route needs room for the copy and for the file's growth). The kernel
// follows every link (see platform::locate_name), so that a link it refuses to follow fails here,
// with the reason in `error`. open_destination and put_in_place may still step down from
// rename_over (see there). What a plan holds open goes with release_plan.
bool plan_replacement(const char* name, platform::file input, std::uint64_t size, plan* planned);
void release_plan(plan& planned);

}  // namespace output
