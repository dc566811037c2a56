#include "external/block_checksum.h"

#include "platform/vector_units.h"

namespace external {

namespace {

using checksum_build = std::uint64_t (*)(const void*, std::size_t);

checksum_build widest_build() {
#if defined(__x86_64__)
    if (platform::avx512f_usable()) return checksum_builds::avx512;
    if (platform::avx2_usable()) return checksum_builds::avx2;
#endif
    return checksum_builds::portable;
}

}  // namespace

std::uint64_t block_checksum(const void* bytes, std::size_t size) {
    // Chosen on the first call, not at start: a run that stores no block never asks.
    static const checksum_build chosen = widest_build();
    return chosen(bytes, size);
}

}  // namespace external
