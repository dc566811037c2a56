#include "external/block_checksum.h"

namespace external {

#if defined(__x86_64__)

namespace checksum_builds {

// __builtin_cpu_supports counts a unit only where the system also saves its registers.
bool avx2_runs() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

bool avx512_runs() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}

}  // namespace checksum_builds

namespace {

using checksum_build = std::uint64_t (*)(const void*, std::size_t);

checksum_build widest_build() {
    if (checksum_builds::avx512_runs()) return checksum_builds::avx512;
    if (checksum_builds::avx2_runs()) return checksum_builds::avx2;
    return checksum_builds::portable;
}

}  // namespace

std::uint64_t block_checksum(const void* bytes, std::size_t size) {
    // Chosen on the first call, not at start: a run that stores no block never asks.
    static const checksum_build chosen = widest_build();
    return chosen(bytes, size);
}

#else

std::uint64_t block_checksum(const void* bytes, std::size_t size) { return checksum_builds::portable(bytes, size); }

#endif

}  // namespace external
