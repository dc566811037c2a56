#include "output/replacement.h"

#include <cerrno>
#include <cstring>

#include "platform/cache_release.h"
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

// Keeps the error number of the first step that failed: read at once after the failed call.
void note_error(destination& d) {
    if (d.error == 0) d.error = platform::last_error_number();
}

// The same, for a failed write of the content's bytes, which a front end words apart from a
// failure to name, sync or close what was written.
void note_write_error(destination& d) {
    if (d.error != 0) return;
    note_error(d);
    d.bytes_refused = true;
}

// Notes the fresh file as left on disk under its hidden name; `reason`: why it could not be
// removed, 0 where it is kept on purpose.
void note_left_copy(destination& d, int reason) {
    const bool root = std::strcmp(d.planned.folder, "/") == 0;
    d.left_copy = std::string(root ? "" : d.planned.folder) + "/" + d.hidden;
    d.left_error = reason;
}

// Removes the fresh file's hidden name, if it has one; a name that stays is noted.
bool remove_hidden(destination& d) {
    if (d.hidden[0] == '\0') return true;
    const bool removed = platform::remove_name(d.folder, d.hidden);
    if (!removed) note_left_copy(d, platform::last_error_number());
    d.hidden[0] = '\0';
    return removed;
}

// Drops the new file: its name if it has one, then the descriptor.
void discard_fresh(destination& d) {
    remove_hidden(d);
    close_quietly(d.fresh);
}

void hold_signals(destination& d) {
    platform::hold_stop_signals();
    d.signals_held = true;
}

void close_all(destination& d) {
    close_quietly(d.existing);
    close_quietly(d.fresh);
    release_plan(d.planned);
    d.folder = platform::folder{};
    if (d.signals_held) platform::release_stop_signals();
    d.signals_held = false;
}

// A name for the complete fresh file, if it has none. Where the kernel will not link an unnamed
// file (before Linux 6.10 without /proc and without privilege), a named file is made beside it,
// asked for the same mode, and the content copied over, so that every route that needs a name
// still has one.
bool name_fresh(destination& d, std::uint64_t size) {
    if (d.hidden[0] != '\0') return true;
    if (platform::name_new_file(d.fresh, d.folder, d.planned.last_name, d.hidden)) return true;
    platform::file named;
    if (!platform::create_hidden_file(d.folder, d.planned.last_name, d.fresh_mode, &named, d.hidden)) {
        note_error(d);
        return false;
    }
    if (!platform::reserve_size(named, size) || !platform::copy_file_into(d.fresh, named, size)) {
        note_error(d);
        remove_hidden(d);
        close_quietly(named);
        return false;
    }
    close_quietly(d.fresh);
    d.fresh = named;
    return true;
}

// Closes the complete, named new file. The close may report a write the kernel had deferred:
// then nothing of the copy can be trusted and it is dropped.
bool close_fresh(destination& d) {
    const bool closed = platform::close_file(d.fresh);
    d.fresh = platform::file{};
    if (!closed) {
        note_error(d);
        discard_fresh(d);
    }
    return closed;
}

// The content once more, into `file` at offsets from 0: content that can be written only once
// comes from the complete copy it went into, which has a name by then.
bool write_again(destination& d, pipeline::sorted_input& content, platform::file file) {
    if (pipeline::content_repeatable(content)) return pipeline::write_content(content, file, true, pipeline::content_use::last);
    return d.hidden[0] != '\0' &&
           platform::copy_named_file_into(d.folder, d.hidden, file, pipeline::content_size(content));
}

// Reserve, overwrite, cut, holding the lock: the steps for a file that keeps its inode.
overwrite_result overwrite_existing(destination& d, pipeline::sorted_input& content) {
    const platform::file file = d.existing;
    std::uint64_t old_size = 0;
    if (!platform::query_size(file, &old_size)) return overwrite_result::unchanged;
    if (!platform::reserve_size(file, pipeline::content_size(content))) {
        note_write_error(d);
        // Not a byte was written: only a reservation that grew the file may need undoing.
        return platform::cut_to_size(file, old_size) ? overwrite_result::unchanged : overwrite_result::damaged;
    }
    const bool written = write_again(d, content, file);
    if (!written) note_write_error(d);
    const std::uint64_t size = pipeline::content_size(content);
    if (written && platform::cut_to_size(file, size)) return overwrite_result::written;
    if (written) note_error(d);
    // The disk that refused the new bytes may refuse the old ones too; the cut still drops any
    // growth past the old end.
    const bool restored = pipeline::can_restore_input(content) && platform::same_file(d.planned.input, file) &&
                          pipeline::restore_input(content, file);
    const bool cut = platform::cut_to_size(file, old_size);
    return restored && cut ? overwrite_result::restored : overwrite_result::damaged;
}

// The file keeps its inode; while it is changed, the complete copy (when it has a name) is the
// way back to the new content: a file left damaged (its old content not at hand to put back) is
// written again from the copy, so that it ends wholly new. With a copy beside it the file counts
// as whole only once its bytes are on storage, which leaves nothing for the close to report;
// until then the copy stays, as the only whole one.
put_result overwrite_keeping_copy(destination& d, pipeline::sorted_input& content) {
    overwrite_result result = overwrite_existing(d, content);
    const std::uint64_t size = pipeline::content_size(content);
    if (result != overwrite_result::written) note_error(d);
    if (result == overwrite_result::damaged && d.hidden[0] != '\0' && platform::reserve_size(d.existing, size) &&
        platform::copy_named_file_into(d.folder, d.hidden, d.existing, size) && platform::cut_to_size(d.existing, size)) {
        result = overwrite_result::written;
    }
    bool on_storage = false;
    if (result == overwrite_result::written && d.hidden[0] != '\0') {
        switch (platform::flush_to_storage(d.existing)) {
            case platform::flush_result::on_storage: on_storage = true; break;
            case platform::flush_result::cannot_tell: break;
            case platform::flush_result::failed:
                note_error(d);
                result = overwrite_result::damaged;
                break;
        }
    }
    const bool closed = platform::close_file(d.existing);
    if (!closed && !on_storage) note_error(d);
    d.existing = platform::file{};
    const bool whole_new = result == overwrite_result::written && (closed || on_storage);
    const bool whole = whole_new || result == overwrite_result::unchanged || result == overwrite_result::restored;
    bool removed = true;
    if (whole) {
        removed = remove_hidden(d);
    } else if (d.hidden[0] != '\0') {
        note_left_copy(d, 0);
    }
    close_all(d);
    if (!whole_new) return put_result::failed;
    return removed ? put_result::written : put_result::written_copy_left;
}

put_result put_new_file(destination& d, pipeline::sorted_input& content) {
    bool ready = platform::reserve_size(d.fresh, pipeline::content_size(content)) &&
                 pipeline::write_content(content, d.fresh, true, pipeline::content_use::last);
    if (!ready) note_write_error(d);
    // Content made as it is written has its size only now.
    ready = ready && name_fresh(d, pipeline::content_size(content)) && close_fresh(d);
    if (ready && !platform::rename_over(d.folder, d.hidden, d.planned.last_name)) {
        note_error(d);
        ready = false;
    }
    if (ready) d.hidden[0] = '\0';
    discard_fresh(d);
    close_all(d);
    return ready ? put_result::written : put_result::failed;
}

put_result put_in_sequence(destination& d, pipeline::sorted_input& content, bool close) {
    const bool written = pipeline::write_content(content, d.existing, false, pipeline::content_use::last);
    if (!written) note_write_error(d);
    const bool gone = !written && platform::reader_has_gone(d.existing);
    const bool closed = !close || platform::close_file(d.existing);
    if (!closed) note_error(d);
    d.existing = platform::file{};
    close_all(d);
    if (gone) return put_result::reader_gone;
    return written && closed ? put_result::written : put_result::failed;
}

// Standard output that is a regular file at its start (`> file`) takes the content at offsets on
// every worker, as a new file does, where writes in sequence through one descriptor took twice
// as long to merge runs into; its position then ends where those writes would have left it.
// Anything else is written in sequence.
put_result put_standard_output(destination& d, pipeline::sorted_input& content) {
    if (!platform::is_regular_file_at_start(d.existing)) return put_in_sequence(d, content, false);
    bool written = pipeline::write_content(content, d.existing, true, pipeline::content_use::last);
    if (!written) note_write_error(d);
    if (written && !platform::set_position(d.existing, pipeline::content_size(content))) {
        note_error(d);
        written = false;
    }
    d.existing = platform::file{};
    close_all(d);
    return written ? put_result::written : put_result::failed;
}

// A complete copy beside the file, then the file replaced by it (rename_over) or overwritten
// while the copy stands (copy_then_overwrite, or a rename that was refused).
put_result put_with_copy(destination& d, pipeline::sorted_input& content) {
    // The old file's cached pages go while the copy is written, rather than all at once when its
    // last descriptor closes after the rename; its content stays whole on storage meanwhile.
    platform::cache_release release;
    if (d.planned.way == route::rename_over) platform::start_cache_release(release, d.existing);
    // The file may have to be overwritten after the copy is written, from the content again.
    const bool written = pipeline::write_content(content, d.fresh, true, pipeline::content_use::may_repeat);
    platform::finish_cache_release(release);
    if (!written) {
        note_write_error(d);
        discard_fresh(d);
        close_all(d);
        return put_result::failed;
    }
    if (!name_fresh(d, pipeline::content_size(content))) {
        discard_fresh(d);
        if (d.keeps_input) {
            close_all(d);
            return put_result::no_copy_possible;
        }
        return overwrite_keeping_copy(d, content);
    }
    // The identity goes to the named copy, after its last write: a write clears set-id bits.
    const bool identity = d.planned.way == route::rename_over && platform::give_identity(d.existing, d.fresh);
    if (!close_fresh(d)) {
        close_all(d);
        return put_result::failed;
    }
    if (identity && platform::rename_over(d.folder, d.hidden, d.planned.last_name)) {
        d.hidden[0] = '\0';
        close_all(d);
        return put_result::written;
    }
    return overwrite_keeping_copy(d, content);
}

}  // namespace

namespace {

// One try at opening the destination; `*name_changed` when the file under the name was replaced
// between its lookup and its opening (another run renamed its output over it), for a new try.
put_result open_destination_once(const char* name, platform::file input, const pipeline::sorted_input& content,
                                 destination* opened, bool* name_changed) {
    destination& d = *opened;
    *name_changed = false;
    if (!plan_replacement(name, input, pipeline::content_size(content), &d.planned)) {
        d.error = d.planned.error;
        return put_result::not_opened;
    }
    d.folder = d.planned.found.in;
    switch (d.planned.way) {
        case route::standard_output:
            d.existing = platform::standard_output();
            return put_result::opened;
        case route::stream:
            if (platform::open_for_rewrite(name, &d.existing)) return put_result::opened;
            note_error(d);
            return put_result::not_opened;
        case route::new_file:
            hold_signals(d);
            d.fresh_mode = new_file_mode;
            if (platform::create_new_file(d.folder, d.planned.last_name, new_file_mode, &d.fresh, d.hidden)) {
                return put_result::opened;
            }
            note_error(d);
            close_all(d);
            return put_result::not_opened;
        case route::rename_over:
        case route::copy_then_overwrite:
        case route::overwrite:
            break;
    }
    if (!platform::open_existing_for_writing(d.folder, d.planned.last_name, &d.existing)) {
        note_error(d);
        close_all(d);
        return put_result::not_opened;
    }
    // The name in the folder is written only while it is still the file the kernel's lookup found.
    if (!platform::same_file(d.existing, d.planned.found.target)) {
        d.error = EAGAIN;
        *name_changed = true;
        close_all(d);
        return put_result::not_opened;
    }
    // Content that can be written only once goes into the file only from a named copy of it, as
    // the input's own file does.
    d.keeps_input = !pipeline::can_restore_input(content) &&
                    (platform::same_file(input, d.existing) || !pipeline::content_repeatable(content));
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
    d.fresh_mode = copy_mode;
    if (!platform::create_new_file(d.folder, d.planned.last_name, copy_mode, &d.fresh, d.hidden)) {
        if (d.keeps_input) {
            close_all(d);
            return put_result::no_copy_possible;
        }
        d.planned.way = route::overwrite;
        return put_result::opened;
    }
    // The reservation is the real test of room for the copy (quotas, reserved blocks, free space
    // in pieces), before a byte is written. It also keeps the rename cheap: ext4 gives blocks to a
    // file's delayed writes when it is renamed over another (a quarter of a second for 1 GiB),
    // and a reserved copy has none left to give.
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

}  // namespace

put_result open_destination(const char* name, platform::file input, const pipeline::sorted_input& content,
                            destination* opened) {
    // Runs that write the same name replace its file one after another: each looks the name up
    // again until it opens the file the lookup found.
    constexpr int most_tries = 64;
    put_result result = put_result::not_opened;
    for (int attempt = 0; attempt < most_tries; ++attempt) {
        // The caller's is as made; only a retry starts it afresh. A destination is three paths
        // long: a fresh one made on the way would be as many pages more of stack to touch.
        if (attempt > 0) *opened = destination{};
        bool name_changed = false;
        result = open_destination_once(name, input, content, opened, &name_changed);
        // The lookup itself gives up (EAGAIN) when what it followed changed under it.
        const bool lookup_raced = result == put_result::not_opened && opened->error == EAGAIN;
        if (!name_changed && !lookup_raced) break;
    }
    return result;
}

put_result open_standard_output(destination* opened) {
    opened->planned.way = route::standard_output;
    opened->existing = platform::standard_output();
    return put_result::opened;
}

namespace {

put_result put_on_route(destination& d, pipeline::sorted_input& content) {
    switch (d.planned.way) {
        case route::standard_output: return put_standard_output(d, content);
        case route::stream: return put_in_sequence(d, content, true);
        case route::new_file: return put_new_file(d, content);
        case route::overwrite: return overwrite_keeping_copy(d, content);
        case route::rename_over:
        case route::copy_then_overwrite: return put_with_copy(d, content);
    }
    close_all(d);
    return put_result::failed;
}

}  // namespace

put_result put_in_place(destination& d, pipeline::sorted_input& content) {
    const put_result result = put_on_route(d, content);
    // A copy whose removal failed before the content went in (after a refused reservation) is
    // left as well.
    return result == put_result::written && !d.left_copy.empty() ? put_result::written_copy_left : result;
}

}  // namespace output