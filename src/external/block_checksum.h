// The checksum every stored block of a run carries: XXH3's 64 bits of its bytes, from xxHash's
// own code (its header, built here) in one build per vector unit, the widest the processor and
// its system run (platform/vector_units.h) taken on the first call. The programs thus load no xxHash library at start
// (the shared one cost every run, however small, its mapping, relocation and page faults), and
// the checksum keeps the speed of that library's dispatcher, which its static library lacks: on
// 64 KiB blocks 64 GB/s on an AVX-512 machine, against 58 for the shared library's dispatcher and
// 38 for the SSE2 build. Every build gives the same value for the same bytes. Never fails;
// callable from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace external {

std::uint64_t block_checksum(const void* bytes, std::size_t size);

// The builds, one per file, each compiled for its vector unit (CMakeLists.txt sets the flags);
// block_checksum calls the one the processor runs. Named here for the tests, which check that
// they agree.
namespace checksum_builds {
std::uint64_t portable(const void* bytes, std::size_t size);
#if defined(__x86_64__)
std::uint64_t avx2(const void* bytes, std::size_t size);    // where platform::avx2_usable()
std::uint64_t avx512(const void* bytes, std::size_t size);  // where platform::avx512f_usable()
#endif
}  // namespace checksum_builds

}  // namespace external
