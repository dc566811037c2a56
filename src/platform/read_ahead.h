// Reading a stretch of a file ahead, into the kernel's page cache, from a thread of its own: so
// that a disk goes on delivering the next part of an input while this process works on the part
// it holds, and the reads that follow find the bytes in memory. Only a hint: nothing is read into
// the process, a failure changes nothing but the speed, and the file's bytes are read as they are
// when they are read for real. The thread takes no asynchronous signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

// The reading thread's stack, mapped whole while it runs: it only makes calls into the kernel.
inline constexpr std::size_t read_ahead_stack_bytes = std::size_t{256} << 10;

struct read_ahead {
    void* state = nullptr;  // the platform's own
};

// Starts asking for [offset, offset + bytes) of `opened` (a plain file, not striped). Any read
// ahead still going is stopped first. Without a thread to be had, simply reads nothing ahead.
void start_read_ahead(read_ahead& ahead, file opened, std::uint64_t offset, std::uint64_t bytes);

// Stops asking and joins the thread: once it returns, the file may be read, closed or reused.
// Safe on a read ahead never started or already stopped.
void stop_read_ahead(read_ahead& ahead);

}  // namespace platform
