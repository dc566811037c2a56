#include "output/replacement.h"

#include "platform/file_identity.h"
#include "platform/standard_streams.h"

namespace output {

namespace {

// A new copy starts readable and writable by this process alone; it gets the old file's mode only
// once it is complete. A new output gets what a plain create would give it.
constexpr unsigned copy_mode = 0600;
constexpr unsigned new_file_mode = 0666;

enum class overwrite_result { written, unchanged, restored, damaged };

void close_quietly(platform::file& opened) {
    platform::close_file(opened);
    opened = platform::file{};
}

// Drops the new file: its name if it has one, then the descriptor.
void discard_fresh(destination& d) {
    if (d.hidden[0] != '\0') platform::remove_name(d.folder, d.hidden);
    d.hidden[0] = '\0';
    close_quietly(d.fresh);
}

void close_all(destination& d) {
    close_quietly(d.existing);
    close_quietly(d.fresh);
    platform::close_folder(d.folder);
    d.folder = platform::folder{};
}

// Gives the complete new file a name of its own if it has none (a copy that cannot be named is
// simply gone once closed) and closes it. The close may report a write the kernel had deferred:
// then nothing of the copy can be trusted, its name is removed, and the result is false.
bool name_and_close_fresh(destination& d) {
    if (d.hidden[0] == '\0') (void)platform::name_new_file(d.fresh, d.folder, d.planned.last_name, d.hidden);
    const bool closed = platform::close_file(d.fresh);
    d.fresh = platform::file{};
    if (!closed) discard_fresh(d);
    return closed;
}

// Reserve, overwrite, cut, holding the lock: the steps for a file that keeps its inode.
overwrite_result overwrite_existing(destination& d, const content& what) {
    const platform::file file = d.existing;
    // Taken already unless the rename route fell back to this one (a lock held is kept as it is).
    (void)platform::lock_exclusive(file);
    std::uint64_t old_size = 0;
    if (!platform::query_size(file, &old_size)) return overwrite_result::unchanged;
    if (!platform::reserve_size(file, what.size)) {
        // Not a byte was written: only a partial reservation may need undoing.
        platform::cut_to_size(file, old_size);
        return overwrite_result::unchanged;
    }
    if (what.write(what.context, file, true) && platform::cut_to_size(file, what.size)) return overwrite_result::written;
    // The disk that refused the new bytes may refuse the old ones too; the cut still drops any
    // growth past the old end.
    const bool restored = what.write_old_input != nullptr && platform::same_file(d.planned.input, file) &&
                          what.write_old_input(what.context, file);
    platform::cut_to_size(file, old_size);
    return restored ? overwrite_result::restored : overwrite_result::damaged;
}

// The file keeps its inode; while it is changed, the complete copy (when it has a name) is the
// way back to the new content: a file left damaged (its old content not at hand to put back) is
// written again from the copy, so that it ends wholly new.
bool overwrite_keeping_copy(destination& d, const content& what) {
    overwrite_result result = overwrite_existing(d, what);
    if (result == overwrite_result::damaged && d.hidden[0] != '\0' &&
        platform::reserve_size(d.existing, what.size) &&
        platform::copy_named_file_into(d.folder, d.hidden, d.existing, what.size) &&
        platform::cut_to_size(d.existing, what.size)) {
        result = overwrite_result::written;
    }
    const bool closed = platform::close_file(d.existing);
    d.existing = platform::file{};
    const bool whole = result == overwrite_result::unchanged || result == overwrite_result::restored ||
                       (result == overwrite_result::written && closed);
    if (whole && d.hidden[0] != '\0') platform::remove_name(d.folder, d.hidden);
    close_all(d);
    return result == overwrite_result::written && closed;
}

bool put_new_file(destination& d, const content& what) {
    const bool ready = platform::reserve_size(d.fresh, what.size) && what.write(what.context, d.fresh, true) &&
                       name_and_close_fresh(d) && d.hidden[0] != '\0' &&
                       platform::rename_over(d.folder, d.hidden, d.planned.last_name);
    if (!ready) discard_fresh(d);
    close_all(d);
    return ready;
}

bool put_in_sequence(destination& d, const content& what, bool close) {
    const bool written = what.write(what.context, d.existing, false);
    const bool closed = !close || platform::close_file(d.existing);
    d.existing = platform::file{};
    close_all(d);
    return written && closed;
}

}  // namespace

bool open_destination(const plan& planned, destination* opened) {
    destination& d = *opened;
    d.planned = planned;
    switch (planned.way) {
        case route::standard_output:
            d.existing = platform::standard_output();
            return true;
        case route::stream:
            return platform::open_for_rewrite(planned.name, &d.existing);
        case route::new_file:
            if (platform::open_folder(planned.folder, &d.folder) &&
                platform::create_new_file(d.folder, planned.last_name, new_file_mode, &d.fresh, d.hidden)) {
                return true;
            }
            close_all(d);
            return false;
        case route::rename_over:
        case route::copy_then_overwrite:
        case route::overwrite:
            break;
    }
    if (!platform::open_folder(planned.folder, &d.folder) ||
        !platform::open_existing_for_writing(d.folder, planned.last_name, &d.existing)) {
        close_all(d);
        return false;
    }
    if (planned.way != route::overwrite &&
        !platform::create_new_file(d.folder, planned.last_name, copy_mode, &d.fresh, d.hidden)) {
        d.planned.way = route::overwrite;
    }
    // The routes that change the file itself wait here for other runs that change or read it,
    // while a stop signal can still end the wait; a file system without locks is written unlocked.
    if (d.planned.way != route::rename_over) (void)platform::lock_exclusive(d.existing);
    return true;
}

bool put_in_place(destination& d, const content& what) {
    switch (d.planned.way) {
        case route::standard_output: return put_in_sequence(d, what, false);
        case route::stream: return put_in_sequence(d, what, true);
        case route::new_file: return put_new_file(d, what);
        case route::overwrite: return overwrite_keeping_copy(d, what);
        case route::rename_over:
        case route::copy_then_overwrite:
            break;
    }
    // The reservation is the real test of room for the copy (quotas, reserved blocks): without
    // it, the file is overwritten alone.
    if (!platform::reserve_size(d.fresh, what.size)) {
        discard_fresh(d);
        d.planned.way = route::overwrite;
        return overwrite_keeping_copy(d, what);
    }
    if (!what.write(what.context, d.fresh, true)) {
        discard_fresh(d);
        close_all(d);
        return false;
    }
    const bool identity = d.planned.way == route::rename_over && platform::give_identity(d.existing, d.fresh);
    if (!name_and_close_fresh(d)) {
        close_all(d);
        return false;
    }
    if (identity && d.hidden[0] != '\0' && platform::rename_over(d.folder, d.hidden, d.planned.last_name)) {
        close_all(d);
        return true;
    }
    return overwrite_keeping_copy(d, what);
}

}  // namespace output
