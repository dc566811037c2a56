#include "lines/content_nuls.h"

#include <cstring>

namespace lines {

namespace {

constexpr std::uint64_t low_bits = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t high_bits = 0x8080808080808080ull;

// One bit per byte of the 64 bytes at `block` (bit k for byte k), set where the byte is 0.
inline std::uint64_t zero_bytes_of(const char* block) {
    std::uint64_t mask = 0;
    for (unsigned word = 0; word < 8; ++word) {
        std::uint64_t x;
        std::memcpy(&x, block + 8 * word, 8);
        // The high bit of each byte of `nonzero` is set exactly when that byte is not 0: the add
        // cannot carry out of a byte, so no byte's answer depends on its neighbours.
        const std::uint64_t nonzero = ((x & low_bits) + low_bits) | x;
        const std::uint64_t zero = ~nonzero & high_bits;
        // Gathers the eight high bits into one byte, byte k's bit landing at bit k.
        mask |= ((zero * 0x0002040810204081ull) >> 56) << (8 * word);
    }
    return mask;
}

}  // namespace

void mark_content_nuls(line_store& store, std::uint64_t first_word, std::uint64_t last_word) {
    const std::uint64_t size = store.file_size;
    for (std::uint64_t w = first_word; w < last_word; ++w) {
        std::uint64_t nuls = zero_bytes_of(store.text_buffer + 64 * w);
        if (64 * w + 64 > size) nuls &= 64 * w >= size ? 0 : (std::uint64_t{1} << (size - 64 * w)) - 1;
        store.content_nul_map[w] = nuls;
    }
}

std::uint64_t next_terminator(const line_store& store, std::uint64_t from) {
    std::uint64_t w = from / 64;
    std::uint64_t candidates = zero_bytes_of(store.text_buffer + 64 * w) & ~store.content_nul_map[w] &
                               (~std::uint64_t{0} << (from % 64));
    while (candidates == 0) {
        ++w;
        candidates = zero_bytes_of(store.text_buffer + 64 * w) & ~store.content_nul_map[w];
    }
    return 64 * w + static_cast<std::uint64_t>(__builtin_ctzll(candidates));
}

}  // namespace lines
