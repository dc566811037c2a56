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

void hold_signals(destination& d) {
    platform::hold_stop_signals();
    d.signals_held = true;
}

void close_all(destination& d) {
    close_quietly(d.existing);
    close_quietly(d.fresh);
    platform::close_folder(d.folder);
    d.folder = platform::folder{};
    if (d.signals_held) platform::release_stop_signals();
    d.signals_held = false;
}

// A name for the complete fresh file, if it has none. Where the kernel will not link an unnamed
// file (before Linux 6.10 without /proc and without privilege), a named file is made beside it and
// the content copied over, so that every route that needs a name still has one.
bool name_fresh(destination& d, std::uint64_t size) {
    if (d.hidden[0] != '\0') return true;
    if (platform::name_new_file(d.fresh, d.folder, d.planned.last_name, d.hidden)) return true;
    platform::file named;
    if (!platform::create_hidden_file(d.folder, d.planned.last_name, copy_mode, &named, d.hidden)) return false;
    if (!platform::reserve_size(named, size) || !platform::copy_file_into(d.fresh, named, size)) {
        platform::remove_name(d.folder, d.hidden);
        d.hidden[0] = '\0';
        close_quietly(named);
        return false;
    }
    close_quietly(d.fresh);
    d.fresh = named;
    return true;
}

enum class naming { named, no_name, close_failed };

// Names the complete new file (see name_fresh) and closes it. The close may report a write the
// kernel had deferred: then nothing of the copy can be trusted and it is dropped.
naming name_and_close_fresh(destination& d, std::uint64_t size) {
    const bool named = name_fresh(d, size);
    if (!named) {
        discard_fresh(d);
        return naming::no_name;
    }
    const bool closed = platform::close_file(d.fresh);
    d.fresh = platform::file{};
    if (!closed) {
        discard_fresh(d);
        return naming::close_failed;
    }
    return naming::named;
}

// Reserve, overwrite, cut, holding the lock: the steps for a file that keeps its inode.
overwrite_result overwrite_existing(destination& d, pipeline::sorted_input& content) {
    const platform::file file = d.existing;
    const std::uint64_t size = pipeline::content_size(content);
    std::uint64_t old_size = 0;
    if (!platform::query_size(file, &old_size)) return overwrite_result::unchanged;
    if (!platform::reserve_size(file, size)) {
        // Not a byte was written: only a reservation that grew the file may need undoing.
        return platform::cut_to_size(file, old_size) ? overwrite_result::unchanged : overwrite_result::damaged;
    }
    if (pipeline::write_content(content, file, true, pipeline::content_use::last) && platform::cut_to_size(file, size)) {
        return overwrite_result::written;
    }
    // The disk that refused the new bytes may refuse the old ones too; the cut still drops any
    // growth past the old end.
    const bool restored = pipeline::can_restore_input(content) && platform::same_file(d.planned.input, file) &&
                          pipeline::restore_input(content, file);
    const bool cut = platform::cut_to_size(file, old_size);
    return restored && cut ? overwrite_result::restored : overwrite_result::damaged;
}

// The file keeps its inode; while it is changed, the complete copy (when it has a name) is the
// way back to the new content: a file left damaged (its old content not at hand to put back) is
// written again from the copy, so that it ends wholly new.
put_result overwrite_keeping_copy(destination& d, pipeline::sorted_input& content) {
    const std::uint64_t size = pipeline::content_size(content);
    overwrite_result result = overwrite_existing(d, content);
    if (result == overwrite_result::damaged && d.hidden[0] != '\0' && platform::reserve_size(d.existing, size) &&
        platform::copy_named_file_into(d.folder, d.hidden, d.existing, size) && platform::cut_to_size(d.existing, size)) {
        result = overwrite_result::written;
    }
    const bool closed = platform::close_file(d.existing);
    d.existing = platform::file{};
    const bool whole = result == overwrite_result::unchanged || result == overwrite_result::restored ||
                       (result == overwrite_result::written && closed);
    if (whole && d.hidden[0] != '\0') platform::remove_name(d.folder, d.hidden);
    close_all(d);
    return result == overwrite_result::written && closed ? put_result::written : put_result::failed;
}

put_result put_new_file(destination& d, pipeline::sorted_input& content) {
    const std::uint64_t size = pipeline::content_size(content);
    bool ready = platform::reserve_size(d.fresh, size) && pipeline::write_content(content, d.fresh, true, pipeline::content_use::last);
    if (!ready) discard_fresh(d);
    ready = ready && name_and_close_fresh(d, size) == naming::named &&
            platform::rename_over(d.folder, d.hidden, d.planned.last_name);
    if (!ready) discard_fresh(d);
    close_all(d);
    return ready ? put_result::written : put_result::failed;
}

put_result put_in_sequence(destination& d, pipeline::sorted_input& content, bool close) {
    const bool written = pipeline::write_content(content, d.existing, false, pipeline::content_use::last);
    const bool gone = !written && platform::reader_has_gone(d.existing);
    const bool closed = !close || platform::close_file(d.existing);
    d.existing = platform::file{};
    close_all(d);
    if (gone) return put_result::reader_gone;
    return written && closed ? put_result::written : put_result::failed;
}

// A complete copy beside the file, then the file replaced by it (rename_over) or overwritten
// while the copy stands (copy_then_overwrite, or a rename that was refused).
put_result put_with_copy(destination& d, pipeline::sorted_input& content) {
    const std::uint64_t size = pipeline::content_size(content);
    // The file may have to be overwritten after the copy is written, from the content again.
    if (!pipeline::write_content(content, d.fresh, true, pipeline::content_use::may_repeat)) {
        discard_fresh(d);
        close_all(d);
        return put_result::failed;
    }
    const bool identity = d.planned.way == route::rename_over && platform::give_identity(d.existing, d.fresh);
    switch (name_and_close_fresh(d, size)) {
        case naming::named: break;
        case naming::close_failed:
            close_all(d);
            return put_result::failed;
        case naming::no_name:
            if (d.keeps_input) {
                close_all(d);
                return put_result::no_copy_possible;
            }
            return overwrite_keeping_copy(d, content);
    }
    if (identity && platform::rename_over(d.folder, d.hidden, d.planned.last_name)) {
        close_all(d);
        return put_result::written;
    }
    return overwrite_keeping_copy(d, content);
}

}  // namespace

put_result open_destination(const char* name, platform::file input, const pipeline::sorted_input& content,
                            destination* opened) {
    destination& d = *opened;
    if (!plan_replacement(name, input, pipeline::content_size(content), &d.planned)) return put_result::not_opened;
    switch (d.planned.way) {
        case route::standard_output:
            d.existing = platform::standard_output();
            return put_result::opened;
        case route::stream:
            return platform::open_for_rewrite(name, &d.existing) ? put_result::opened : put_result::not_opened;
        case route::new_file:
            if (!platform::open_folder(d.planned.folder, &d.folder)) return put_result::not_opened;
            hold_signals(d);
            if (platform::create_new_file(d.folder, d.planned.last_name, new_file_mode, &d.fresh, d.hidden)) {
                return put_result::opened;
            }
            close_all(d);
            return put_result::not_opened;
        case route::rename_over:
        case route::copy_then_overwrite:
        case route::overwrite:
            break;
    }
    if (!platform::open_folder(d.planned.folder, &d.folder) ||
        !platform::open_existing_for_writing(d.folder, d.planned.last_name, &d.existing)) {
        close_all(d);
        return put_result::not_opened;
    }
    d.keeps_input = !pipeline::can_restore_input(content) && platform::same_file(input, d.existing);
    if (d.planned.way == route::overwrite && d.keeps_input) {
        close_all(d);
        return put_result::no_room_for_copy;
    }
    // Every route may end up changing the file itself, so each waits here for other runs that
    // change or read it, while a stop signal can still end the wait; a file system without locks
    // is written unlocked.
    (void)platform::lock_exclusive(d.existing);
    hold_signals(d);
    if (d.planned.way == route::overwrite) return put_result::opened;
    if (!platform::create_new_file(d.folder, d.planned.last_name, copy_mode, &d.fresh, d.hidden)) {
        if (d.keeps_input) {
            close_all(d);
            return put_result::no_copy_possible;
        }
        d.planned.way = route::overwrite;
        return put_result::opened;
    }
    // The reservation is the real test of room for the copy (quotas, reserved blocks, free space
    // in pieces), before a byte is written.
    if (!platform::reserve_size(d.fresh, pipeline::content_size(content))) {
        discard_fresh(d);
        if (d.keeps_input) {
            close_all(d);
            return put_result::no_room_for_copy;
        }
        d.planned.way = route::overwrite;
    }
    return put_result::opened;
}

put_result put_in_place(destination& d, pipeline::sorted_input& content) {
    switch (d.planned.way) {
        case route::standard_output: return put_in_sequence(d, content, false);
        case route::stream: return put_in_sequence(d, content, true);
        case route::new_file: return put_new_file(d, content);
        case route::overwrite: return overwrite_keeping_copy(d, content);
        case route::rename_over:
        case route::copy_then_overwrite: return put_with_copy(d, content);
    }
    close_all(d);
    return put_result::failed;
}

}  // namespace output
