// XXH3 built for AVX-512 (this file is compiled with -mavx512f). Only xxHash's header is compiled
// here, its functions internal to this file (XXH_INLINE_ALL), so that the linker can pick no code
// built for this vector unit for a function the rest of the program shares.
#include "external/block_checksum.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace external::checksum_builds {

std::uint64_t avx512(const void* bytes, std::size_t size) { return XXH3_64bits(bytes, size); }

}  // namespace external::checksum_builds
