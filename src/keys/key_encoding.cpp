#include "keys/key_encoding.h"

namespace keys {

std::size_t encode_key(const char*, std::size_t, const rowsort::sort_options&, char*, std::size_t) { return 0; }

std::size_t most_key_bytes(std::size_t, const rowsort::sort_options&) { return 0; }

}  // namespace keys
