#include "external/input.h"

#include "platform/file_replacement.h"
#include "platform/input_files.h"
#include "platform/progress.h"

namespace external {

open_result open_input(const char* name, input* opened) {
    platform::input_kind kind = platform::input_kind::stream;
    if (!platform::open_any_input(name, &opened->file, &kind)) return open_result::open_failed;
    if (kind == platform::input_kind::regular) {
        // A run that is replacing this file in place (and holds the exclusive lock) is waited for;
        // the lock is let go once the file is read. A file system without locks is read unlocked.
        (void)platform::lock_shared(opened->file);
        if (!platform::query_size(opened->file, &opened->size)) return open_result::size_failed;
        // A size of 0 says nothing about a file whose content the kernel makes as it is read.
        opened->sized = opened->size > 0;
    }
    return open_result::ok;
}

bool read_input(input& in, char* into, std::uint64_t want, std::uint64_t* got, platform::worker_pool& workers) {
    *got = 0;
    if (in.ended || want == 0) return true;
    bool read = false;
    if (in.sized) {
        const std::uint64_t left = in.size - in.offset;
        const std::uint64_t asked = want < left ? want : left;
        read = platform::read_at(in.file, into, asked, in.offset, got, workers);
        if (read) platform::add_progress(*got);
    } else {
        // Counted read by read: a slow pipe may take minutes to fill one chunk.
        read = true;
        while (*got < want) {
            std::uint64_t n = 0;
            read = platform::read_some(in.file, into + *got, want - *got, &n);
            if (!read || n == 0) break;
            *got += n;
            platform::add_progress(n);
        }
    }
    if (read && *got < want) in.ended = true;
    if (read) in.offset += *got;
    // Read whole: a run that replaces the file need no longer wait for this one.
    if (!read || in.ended) platform::unlock(in.file);
    return read;
}

void close_input(input& in) {
    platform::close_file(in.file);
    in.file = platform::file{};
}

}  // namespace external
