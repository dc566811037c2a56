// Blocks of memory that grow in place where the kernel can (mremap): the external sort's chunk
// starts small for an input of unknown length and grows as the input turns out longer, without a
// second copy held while it moves. Reports failure by result; nothing prints.
#pragma once

#include <cstdint>

namespace platform {

// Grows a block from allocate_block (of `old_size` bytes) to at least `new_size` bytes, keeping
// its content; the new bytes read as zero. Returns the block's address, which may have moved, or
// null when the memory cannot be had, the old block then still valid and unchanged.
void* grow_block(void* block, std::uint64_t old_size, std::uint64_t new_size);

}  // namespace platform
