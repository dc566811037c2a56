#include <cstdint>
#include <cstring>
#include <string>

#include "keys/key_writing.h"

// -R's key: a keyed hash of the key's bytes, as -d, -i and -f leave them, so that equal keys give
// equal keys and the seed decides where each group lands. The hash is SipHash-2-4 in its 128-bit
// form, keyed with the 16 seed bytes: every output bit depends on every input bit and on the seed,
// so two distinct keys share the 126 bits kept below with a chance of about 2^-126 (for a trillion
// distinct keys, some pair does with a chance below 10^-14). Lines whose keys share them would
// sort as equal keys: together, and under -u one of them kept.
//
// The key holds the top 126 bits of the value, seven to a byte from the most significant, each
// plus one (18 bytes of 0x01 to 0x80): plain byte order is the value's order, and a fixed length
// needs no end mark.

namespace keys {
namespace {

constexpr std::uint64_t rotate(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

std::uint64_t load_little_endian(const unsigned char* at) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | at[i];
    return word;
}

struct sip_state {
    std::uint64_t v0, v1, v2, v3;
};

inline void sip_round(sip_state& s) {
    s.v0 += s.v1;
    s.v1 = rotate(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = rotate(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotate(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = rotate(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = rotate(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = rotate(s.v2, 32);
}

inline void absorb(sip_state& s, std::uint64_t word) {
    s.v3 ^= word;
    sip_round(s);
    sip_round(s);
    s.v0 ^= word;
}

struct hash_value {
    std::uint64_t high, low;
};

hash_value keyed_hash(const unsigned char* at, std::size_t length, const random_seed& seed) {
    const std::uint64_t seed_low = load_little_endian(seed.data());
    const std::uint64_t seed_high = load_little_endian(seed.data() + 8);
    sip_state s{seed_low ^ 0x736f6d6570736575ull, seed_high ^ 0x646f72616e646f6dull ^ 0xee,
                seed_low ^ 0x6c7967656e657261ull, seed_high ^ 0x7465646279746573ull};
    const std::size_t whole = length - length % 8;
    for (std::size_t i = 0; i < whole; i += 8) absorb(s, load_little_endian(at + i));
    std::uint64_t last = static_cast<std::uint64_t>(length) << 56;
    for (std::size_t i = whole; i < length; ++i) last |= static_cast<std::uint64_t>(at[i]) << (8 * (i - whole));
    absorb(s, last);
    s.v2 ^= 0xee;
    for (int r = 0; r < 4; ++r) sip_round(s);
    const std::uint64_t first = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    for (int r = 0; r < 4; ++r) sip_round(s);
    return {first, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

// The kept bytes of a key under -d, -i or -f, for the hash: one per thread, grown only for a
// longer key.
thread_local std::string scratch;
// A thread's room for a key's collation image.
thread_local std::string image_scratch;

}  // namespace

namespace writing {

template <bool checked>
void put_random(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table& table,
                const text_rules& rules, const random_seed& seed) {
    hash_value value{};
    if (rules.collates) {
        // In a collating locale keys that collate alike are alike: the hash is of the key's
        // collation image, as GNU sort's is, so that they stay together (and -u keeps one).
        sink<true> image{reinterpret_cast<unsigned char*>(image_scratch.data()), image_scratch.size(), 0};
        put_collated(image, at, length, &table, false);
        if (image.length > image_scratch.size()) {
            image_scratch.resize(image.length);
            image = sink<true>{reinterpret_cast<unsigned char*>(image_scratch.data()), image_scratch.size(), 0};
            put_collated(image, at, length, &table, false);
        }
        value = keyed_hash(reinterpret_cast<const unsigned char*>(image_scratch.data()), image.length, seed);
    } else if (&table == &table_for(rules, false, false, false)) {
        value = keyed_hash(at, length, seed);
    } else {
        scratch.clear();
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint16_t c = table[at[i]];
            if (c != dropped) scratch.push_back(static_cast<char>(c));
        }
        value = keyed_hash(reinterpret_cast<const unsigned char*>(scratch.data()), scratch.size(), seed);
    }
    // 126 bits: 63 of each word, seven at a time.
    for (int shift = 56; shift >= 0; shift -= 7) put(s, static_cast<unsigned char>(((value.high >> (shift + 1)) & 0x7F) + 1));
    for (int shift = 56; shift >= 0; shift -= 7) put(s, static_cast<unsigned char>(((value.low >> (shift + 1)) & 0x7F) + 1));
}

template void put_random<false>(sink<false>&, const unsigned char*, std::size_t, const text_table&,
                                const text_rules&, const random_seed&);
template void put_random<true>(sink<true>&, const unsigned char*, std::size_t, const text_table&,
                               const text_rules&, const random_seed&);

}  // namespace writing
}  // namespace keys
