#include "keys/key_writing.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

// -g's key. GNU sort reads the key with strtold (in the C locale: leading white space, a sign,
// decimal or hexadecimal digits with an exponent, inf, infinity, nan, nan(...)) and orders: keys
// it cannot read at all (equal to one another), then NaNs, then the numbers from -inf to inf
// (-0 equal to 0). Its NaNs are ordered by the bytes of the long double as they lie in memory
// (its manual calls that consistent but machine-dependent), so "nan" < "-nan" < "nan(1)".
//
// The key is a class byte (0x01 not a number, 0x02 NaN, 0x03 a number) and, but for the first,
// the 80 bits of the value packed seven to a byte, each plus one (12 bytes of 0x01 to 0x80): for
// a NaN its bytes in memory order; for a number its sign and exponent then its significand, made
// to sort as the values do: the sign bit set for a positive number, every bit inverted for a
// negative one. A fixed length per class needs no end mark.

namespace keys::writing {
namespace {

static_assert(std::numeric_limits<long double>::digits == 64 && std::numeric_limits<long double>::max_exponent == 16384,
              "-g's key is made for the x87 80-bit long double that strtold gives here");

constexpr unsigned char class_not_a_number = 0x01;
constexpr unsigned char class_nan = 0x02;
constexpr unsigned char class_number = 0x03;
constexpr std::size_t value_bytes = 10;

// Ten bytes, the first the most significant, as twelve bytes of seven bits each.
template <bool checked>
void put_packed(sink<checked>& s, const unsigned char (&bytes)[value_bytes]) {
    unsigned bits = 0;
    unsigned held = 0;
    for (const unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 7) {
            held -= 7;
            put(s, static_cast<unsigned char>(((bits >> held) & 0x7F) + 1));
        }
    }
    put(s, static_cast<unsigned char>(((bits << (7 - held)) & 0x7F) + 1));
}

// A NUL-terminated copy of the key for strtold: one per thread, grown only for a longer key.
thread_local std::string scratch;

}  // namespace

template <bool checked>
void put_general_number(sink<checked>& s, const unsigned char* at, std::size_t length) {
    // GNU sort ends the key where it begins, for strtold: a NUL in it ends the number too.
    const void* nul = std::memchr(at, '\0', length);
    if (nul != nullptr) length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - at);
    scratch.assign(reinterpret_cast<const char*>(at), length);
    char* end = nullptr;
    long double value = std::strtold(scratch.c_str(), &end);
    if (end == scratch.c_str()) return put(s, class_not_a_number);
    if (value == 0) value = 0;  // -0 as 0
    unsigned char memory[value_bytes];
    std::memcpy(memory, &value, value_bytes);
    unsigned char ordered[value_bytes];
    if (std::isnan(value)) {
        put(s, class_nan);
        std::memcpy(ordered, memory, value_bytes);
    } else {
        // In memory: the significand's eight bytes from the least significant, then the sign
        // and exponent's two.
        put(s, class_number);
        const bool negative = (memory[9] & 0x80) != 0;
        for (std::size_t i = 0; i < value_bytes; ++i) {
            const unsigned char byte = memory[value_bytes - 1 - i];
            ordered[i] = negative ? static_cast<unsigned char>(~byte) : byte;
        }
        if (!negative) ordered[0] |= 0x80;
    }
    put_packed(s, ordered);
}

template void put_general_number<false>(sink<false>&, const unsigned char*, std::size_t);
template void put_general_number<true>(sink<true>&, const unsigned char*, std::size_t);

}  // namespace keys::writing
