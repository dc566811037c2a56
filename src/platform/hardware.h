// Facts about the processors rowsift runs on that its memory layouts and prefetches are tuned to.
// Wrong values cost speed, never correctness.
#pragma once

#include <cstddef>

namespace platform {

// Data that threads write independently starts on its own cache line, so that no two threads
// fight over one line.
inline constexpr std::size_t cache_line_bytes = 64;

// How many entries ahead a walk over a table of line pointers asks for the line it will read:
// enough lines in flight to cover one miss to memory at a few nanoseconds per entry.
inline constexpr std::size_t prefetch_distance = 16;

// The size of one transparent huge page (x86-64 and most arm64 kernels).
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Blocks at least this large ask the kernel for transparent huge pages, and are mapped in whole
// huge pages on a huge page's boundary, the only ones the kernel backs so. Fewer TLB misses when
// the sort walks the whole buffer in random order, and, on a machine whose fresh memory is slow
// (a VM that hands its free memory back to the host), one fault for 2 MiB in place of 512: the
// read of an 18 MB input into fresh memory went from about 4,400 faults to a few dozen.
inline constexpr std::size_t huge_page_threshold = huge_page_bytes;

// Blocks (allocate_block) smaller than this come from the heap: a mapping of their own cost a
// small run a system call to make, one to unmake and a page fault, for a few bytes.
inline constexpr std::uint64_t least_mapped_block_bytes = std::uint64_t{32} << 10;

}  // namespace platform
