// The host calls for putting a new file in the place of an old one, in the folder a name leads to
// (platform/name_location.h): folders, new files in a folder with or without a name, linking and
// renaming, copying, advisory locks and free space. Every call reports failure by its result
// and never prints; where a caller must name the reason, platform::last_error_number gives it right after
// the call that failed. Paths are plain strings of at most longest_path bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/name_location.h"
#include "platform/platform.h"

namespace platform {

// Opens a folder for the calls below (not for reading its entries). Fails for a missing name or
// one that is no folder.
bool open_folder(const char* path, folder* opened);
void close_folder(folder opened);

// Free bytes in the file system holding `in`, as an unprivileged user may use them.
bool query_free_space(folder in, std::uint64_t* bytes);

// A number for the file system holding `in`, the same for every folder on it (its device).
bool query_file_system(folder in, std::uint64_t* id);

// Opens the existing regular file `name` of `in` for writing, without creating, truncating or
// following a symbolic link in the last step, and never blocking on a FIFO. Fails when it is
// missing, no regular file, or may not be written (a read-only file or file system).
bool open_existing_for_writing(folder in, const char* name, file* opened);

// Waits until the bytes written to `opened` are on its storage (fdatasync), so that nothing is
// left for a later close to report. cannot_tell: the file cannot be synced this way (nothing is
// known); failed: a write the kernel had deferred failed, and the file may not hold them all.
enum class flush_result { on_storage, cannot_tell, failed };
flush_result flush_to_storage(file opened);

// Creates a new, empty file in `in` for reading and writing, with permission bits `mode` less
// the umask: a file without a name (it vanishes when closed unless named) where the file system
// allows it, else one under a fresh hidden name (see create_hidden_file); `hidden` (longest_path
// bytes) gets that name, or "" for a file without one. Fails when neither can be made (a folder
// that may not be written, a read-only file system).
bool create_new_file(folder in, const char* like, unsigned mode, file* created, char* hidden);

// The same, always under a fresh hidden name made from `like`: ".like.rowsift-XXXXXX", six random
// letters or digits (the one scheme for every name rowsift makes up), written into `hidden`.
bool create_hidden_file(folder in, const char* like, unsigned mode, file* created, char* hidden);

// Gives a file made by create_new_file without a name a fresh hidden name in `in`, made from
// `like` as there, and writes it into `hidden`. Fails when no name can be made (no room in the
// folder, no /proc and no privilege to link an open file).
bool name_new_file(file unnamed, folder in, const char* like, char* hidden);

// Renames `from` over `to`, both in `in`, in one step: `to` holds its old file or the new one,
// never neither. Fails (leaving both names as they were) when `to` is a mount point (EBUSY), the
// folder is sticky and the file another user's, or for any other reason the kernel refuses.
bool rename_over(folder in, const char* from, const char* to);

// Removes the name `name` from `in`.
bool remove_name(folder in, const char* name);

// Copies the first `size` bytes of `source` (open for reading) over `into` from offset 0, in the
// kernel where it can. Fails on any read or write error, or when the source holds fewer bytes.
bool copy_file_into(file source, file into, std::uint64_t size);

// The same from the file `name` of `in`.
bool copy_named_file_into(folder in, const char* name, file into, std::uint64_t size);

// Advisory whole-file locks (flock): waits until the file is locked, exclusively or shared with
// other readers. Only programs that ask for the lock wait for it. Fails, having waited for
// nothing, where the file system has no such locks; callers then go on unlocked.
bool lock_exclusive(file opened);
bool lock_shared(file opened);

// Lets go of a lock taken by either. Where the kernel refuses, the same descriptor is given a
// fresh open file of the same file (through /proc/self/fd, with the same access and status
// flags, at offset 0), which lets go of the lock as the old open file closes. Fails, the lock
// perhaps still held, when neither works (no /proc, a file no longer permitted): the caller must
// then not wait on the file, as another descriptor's lock on it would wait on this one.
bool unlock(file opened);

}  // namespace platform
