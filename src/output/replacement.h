// Putting the new content under the output name along the planned route, so that whatever ends
// the process, the name holds the whole old file or the whole new content on every route but
// overwrite (no room for a second copy) and the streams. Takes a plan and a writer of the content;
// writes through the writer into the destination and commits it, or abandons it and leaves the
// name as it was. Operations report failure by their result; nothing prints.
#pragma once

#include <cstdint>

#include "output/plan.h"
#include "platform/file_replacement.h"
#include "platform/platform.h"

namespace output {

// The new content and how to write it; the writer may be called twice (copy_then_overwrite).
struct content {
    std::uint64_t size = 0;  // exact
    void* context = nullptr;
    // Writes all `size` bytes into `into`: at offsets from 0 when `at_offsets` (a regular file
    // whose size is reserved), else in sequence at its position.
    bool (*write)(void* context, platform::file into, bool at_offsets) = nullptr;
    // Writes the input's old content back into `into`, which is the input file, from offset 0;
    // null when that content is not at hand.
    bool (*write_old_input)(void* context, platform::file into) = nullptr;
};

struct destination {
    plan planned;
    platform::folder folder;
    platform::file existing;  // the file under the name, or the stream
    platform::file fresh;     // the new file being filled (new_file, rename_over, copy_then_overwrite)
    char hidden[platform::longest_path] = {};  // the fresh file's name in the folder, "" while it has none
};

// Opens what the content goes into: the stream, or the existing file (for writing, so that a
// file that may not be written is refused here), and a new file in the folder. Steps down from
// rename_over and copy_then_overwrite to overwrite when the folder may not be written. On the
// routes that change the file in place, waits for its exclusive lock (flock), which is held until
// put_in_place closes it. Fails when the name cannot be opened or a new file cannot be created
// under a free name; then nothing has changed on disk and nothing is left open.
bool open_destination(const plan& planned, destination* opened);

// Writes the content and commits it, or abandons it; closes everything either way.
// - new_file: reserve, write, name, close; the name appears only when the file is complete.
// - rename_over: reserve the copy (a failure steps down to overwrite), write it, give it the old
//   file's owner, group, mode and attributes, name it, rename it over the old name. Should the
//   identity or the rename be refused, it goes on as copy_then_overwrite with the copy it has.
// - copy_then_overwrite: the complete copy keeps a hidden name while the file, locked, is
//   overwritten; the copy is removed once the file is whole again (new, or old put back).
// - overwrite: lock, reserve, overwrite, cut to size; after a failed write the input gets its
//   old content back from memory, any other file its old size.
// - stream, standard_output: written in sequence; standard output is not closed.
// Fails on any write, reservation or close error; except where a copy is kept the name then
// holds its old file (overwrite: as far as it can be put back).
bool put_in_place(destination& opened, const content& what);

}  // namespace output
