// The thin layer over the host: files, memory blocks, threads and signals, for the line store,
// the sort engine and the run driver. Every call reports failure by its result and never prints
// or exits; errno-style detail stays inside. Nothing above this layer includes a host header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/workers.h"

namespace platform {

// The longest path the kernel takes or hands out, the terminating NUL included (Linux's PATH_MAX).
inline constexpr std::size_t longest_path = 4096;

// Linux caps one read() or write() a little below 2 GiB: no single call asks for more than this.
inline constexpr std::uint64_t largest_transfer = std::uint64_t{1} << 30;

struct file_stripes;

struct file {
    int descriptor = -1;
    // Set for a file spread over several (striped_files.h), which read_at, write_all_at,
    // query_size, close_file and release_range take as one; `descriptor` is then its first part.
    file_stripes* stripes = nullptr;
};

// --- Input ---------------------------------------------------------------------------------

// The file's current size in bytes.
bool query_size(file opened, std::uint64_t* size);

// Reads [offset, offset + size) of a file into `into`, looping over short reads and
// interruptions, without moving the file position: threads may read one file at once. `*got` falls
// short of `size` only at the end of the file. Fails on a read error.
bool read_at(file opened, void* into, std::uint64_t size, std::uint64_t offset, std::uint64_t* got);

// The same in sequence from the current position, for a pipe, a FIFO or a terminal: reads until
// `size` bytes are in or the stream ends.
bool read_stream(file opened, void* into, std::uint64_t size, std::uint64_t* got);

// Reads what a stream has next, up to `size` bytes, waiting only while it has nothing yet: for a
// caller that follows a slow pipe as its bytes come. `*got` is 0 only at the end. Fails on a
// read error.
bool read_some(file opened, void* into, std::uint64_t size, std::uint64_t* got);

// True when `name` names an existing file system object of any kind.
bool path_exists(const char* name);

// --- Output --------------------------------------------------------------------------------

// Opens `name` for writing without truncating it; creates it (mode 0666 less the umask) if it is
// missing. The descriptor is not inherited by child processes. Fails for a null or empty name.
bool open_for_rewrite(const char* name, file* opened);

// Makes sure `size` bytes can be written at offsets [0, size) without running out of space,
// before any byte is written: reserves blocks on a regular file, does nothing for a device or a
// pipe. Fails (and changes no byte of the file) on a full disk or a file-size limit.
bool reserve_size(file opened, std::uint64_t size);

// Writes all `size` bytes at the current position, looping over short writes and interruptions.
bool write_all(file opened, const void* bytes, std::uint64_t size);

// Writes all `size` bytes at `offset` without moving the file position; safe to call from several
// threads at once on one regular file.
bool write_all_at(file opened, const void* bytes, std::uint64_t size, std::uint64_t offset);

// The error number of the first write_all_at that failed on a file in stripes, whichever thread
// made it; 0 for none, or for a file of one part.
int first_write_error(file opened);

// True for a regular file, the only kind that can be written at offsets and reserved.
bool is_regular_file(file opened);

// True for a regular file at its start (position 0) that is not open for appending: one that
// writes at offsets from 0 fill as writes in sequence from its position would (the shell's
// `> file`). set_position then leaves it where those writes would have.
bool is_regular_file_at_start(file opened);
bool set_position(file opened, std::uint64_t offset);

// True when both descriptors lead to the same file, by whatever names they were opened.
bool same_file(file first, file second);

// Cuts a regular file to exactly `size` bytes; does nothing for anything else.
bool cut_to_size(file opened, std::uint64_t size);

// Closes a file; reports a failed close (which may carry a deferred write error).
bool close_file(file opened);

// Raises the soft limit on open descriptors to the hard one, so that the run's temporary storage
// may spread over more files than the soft 1024 most systems start a process with. Left as it is
// where it cannot be raised.
void allow_most_open_files();

// The soft limit on open descriptors: every descriptor number is below it. Unbounded (or not to
// be learned): UINT64_MAX.
std::uint64_t open_file_limit();

// The error number the calling thread's last failed host call left, for a caller that names the
// reason of a failure; read at once after the call, before any other.
int last_error_number();

// --- Memory --------------------------------------------------------------------------------

// The machine's physical memory in bytes; 0 where it cannot be learned.
std::uint64_t physical_memory_bytes();

// One block of at least `size` bytes, readable and writable, zero-filled; a size of 0 still
// yields a valid block. Null when the memory cannot be had. Blocks under least_mapped_block_bytes
// (hardware.h) come from the heap; large ones (huge_page_threshold) ask for huge pages and are
// mapped in whole ones: mapped_block_bytes(size) in all. free_block takes the size the block was
// made (or last grown) with.
void* allocate_block(std::uint64_t size);
void free_block(void* block, std::uint64_t size);
std::uint64_t mapped_block_bytes(std::uint64_t size);

// --- Threads -------------------------------------------------------------------------------

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpu_count();

// --- Signals -------------------------------------------------------------------------------

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT: while held they stay pending; releasing puts back
// the signal mask as it was before the hold, so that a pending one the process was not blocking
// takes its usual effect, and one it inherited blocked stays blocked. Used so that a file being
// replaced is never left half done. Not nested.
void hold_stop_signals();
void release_stop_signals();

}  // namespace platform
