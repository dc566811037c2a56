// How much written file data the kernel keeps in memory before it starts writing it out: its
// background writeback threshold, as /proc/sys/vm sets it (dirty_background_bytes, or else
// dirty_background_ratio percent of the memory data may dirty). Files written past it go to the
// disk while they are still being written, and freeing them later waits on the disk. Read
// afresh on each call; never fails, never prints, never allocates.
#pragma once

#include <cstdint>

namespace platform {

// The threshold with `dirtyable` bytes of memory for file data (the memory left, say); UINT64_MAX
// when /proc/sys/vm cannot be read.
std::uint64_t background_writeback_bytes(std::uint64_t dirtyable);

}  // namespace platform
