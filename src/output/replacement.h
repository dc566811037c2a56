// Putting the sorted content under the output name, so that whatever ends the process the name
// holds the whole old file or the whole new content, on every route but overwrite (no room for a
// second copy) and the streams. This module alone decides what may be overwritten: content that
// cannot give the old input back (merged runs) is never written over the input's own file unless a
// complete named copy of it stands beside the file, whichever route the output ends on; where no
// such route exists, the file is left as it was. A hidden copy is never left on disk unnoticed:
// the destination names any that stays. It also holds the stop signals while a file is being
// changed, after any wait for a lock. Content that can be written only once (made as it is
// written, its size known only then) is treated as content that cannot give the input back: it
// goes into a new file (or copy) first, and any later write of it into the file is a copy of that
// one. Operations report failure by their result and the error number of the step that failed;
// nothing prints.
#pragma once

#include <cstdint>
#include <string>

#include "output/plan.h"
#include "pipeline/sorted_content.h"
#include "platform/file_replacement.h"
#include "platform/platform.h"

namespace output {

struct destination {
    plan planned;
    platform::folder folder;  // the plan's, which holds it open
    platform::file existing;  // the file under the name, or the stream
    platform::file fresh;     // the new file being filled (new_file, rename_over, copy_then_overwrite)
    unsigned fresh_mode = 0;  // the permission bits it was asked for (the umask applies)
    char hidden[platform::longest_path] = {};  // the fresh file's name in the folder, "" while it has none
    bool keeps_input = false;    // the file is the input, and the content cannot give its old text back
    bool signals_held = false;
    int error = 0;  // the error number of the step that failed, 0 where none is known
    bool bytes_refused = false;  // that step was a write of the content (or the reservation of its room)
    // A copy that stays on disk after put_in_place, by its full path ("" for none), and the error
    // number of its failed removal, or 0 where it is kept as the only whole copy of the content.
    std::string left_copy;
    int left_error = 0;
};

enum class put_result {
    opened,              // open_destination's success
    written,             // put_in_place's
    written_copy_left,   // written, but the hidden copy could not be removed (see left_copy)
    not_opened,          // the name cannot be opened or created (nothing changed)
    no_room_for_copy,    // the input cannot be kept while it is replaced: no room for a copy
    no_copy_possible,    // nor can a named copy be made beside it (its folder may not be written)
    failed,              // a write, reservation or close failed (see put_in_place for what is left,
                         // and left_copy for a copy that stays)
    reader_gone,         // the stream's reader has gone away (a pipe's, as with `| head`)
};

// Opens what the content goes into: the stream, or the existing file (for writing, so that a file
// that may not be written is refused here) and a new file beside it. Waits for the exclusive lock
// (flock) of a file that is to be changed in place, then holds the stop signals for every route
// that changes a file, and only then creates the new file, which a stop signal can then no longer
// leave behind. Steps down from rename_over and copy_then_overwrite to overwrite when the folder
// may not be written, unless that would overwrite the input without a copy (no_copy_possible).
// On any result but `opened` nothing has changed on disk, nothing is left open and the signals
// are released; not_opened carries the reason in `error` (EACCES for a link the kernel will not
// follow, a file that may not be written, ...). `opened` comes as a destination is made
// (destination{}).
put_result open_destination(const char* name, platform::file input, const pipeline::sorted_input& content,
                            destination* opened);

// Opens descriptor 1, as it stands, for the content: the standard_output route without a name to
// look up. Looking up /dev/stdout goes through the process's own /proc entries, which the kernel
// makes at their first use: 30 us and more of a small run. Always `opened`.
put_result open_standard_output(destination* opened);

// Writes the content and commits it, or abandons it; closes everything and releases the signals
// either way.
// - new_file: reserve, write, name, close; the name appears only when the file is complete, with
//   the mode a plain create gives.
// - rename_over: reserve the copy, write it, name it, give it the old file's owner, group, mode
//   and attributes (after its last write, whichever way it got its name), rename it over the old
//   name. While the copy is written the old file's cached pages are let go, when none is dirty
//   (platform/cache_release.h): its content stays whole on storage. A refused reservation steps
//   down to overwrite; a refused identity or rename goes on as copy_then_overwrite with the copy
//   it has.
// - copy_then_overwrite: the complete copy keeps a hidden name while the file, locked, is
//   overwritten and its bytes put on storage, so that a close can no longer lose them; the copy is
//   removed once the file is whole again (new, or old put back), and kept, as left_copy, while it
//   is the only whole copy of the content. A copy whose removal fails is left_copy too.
// - overwrite: reserve, overwrite, cut to size; after a failed write the input gets its old
//   content back from memory, any other file its old size.
// - stream, standard_output: written in sequence; standard output is not closed.
// Content that cannot give the input back never steps down to an overwrite without a named copy:
// no_room_for_copy or no_copy_possible instead, with the file as it was.
put_result put_in_place(destination& opened, pipeline::sorted_input& content);

}  // namespace output
