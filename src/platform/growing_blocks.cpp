#include "platform/growing_blocks.h"

#include <cstdint>
#include <cstring>

#include <sys/mman.h>

#include "platform/hardware.h"
#include "platform/platform.h"

namespace platform {

void* grow_block(void* block, std::uint64_t old_size, std::uint64_t new_size) {
    if (new_size <= old_size) return block;
    if (new_size > static_cast<std::uint64_t>(PTRDIFF_MAX) - huge_page_bytes) return nullptr;
    if ((old_size == 0 ? 1 : old_size) < least_mapped_block_bytes) {
        // A small block lies in the heap, where the kernel cannot move it: a new one, and a copy.
        void* grown = allocate_block(new_size);
        if (grown == nullptr) return nullptr;
        std::memcpy(grown, block, static_cast<size_t>(old_size));
        free_block(block, old_size);
        return grown;
    }
    // The whole mapping moves, so that free_block(new_size) finds all of it.
    const std::uint64_t old_length = mapped_block_bytes(old_size);
    const std::uint64_t new_length = mapped_block_bytes(new_size);
    if (new_length == old_length) return block;
    void* grown = mremap(block, static_cast<size_t>(old_length), static_cast<size_t>(new_length), MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return nullptr;
    if (new_length >= huge_page_threshold) (void)madvise(grown, static_cast<size_t>(new_length), MADV_HUGEPAGE);
    return grown;
}

}  // namespace platform
