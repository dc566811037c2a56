#include <algorithm>
#include <cstring>

#include "lines/line_format.h"
#include "lines/line_store.h"

namespace lines {

namespace {

// Sixteen bytes at a time through the compiler's portable vector types (SSE2 on x86-64, NEON on
// ARM): a comparison gives -1 in each matching byte, and subtracting it counts per byte lane. The
// lanes are summed before any of them can pass 255.
using byte_vector = unsigned char __attribute__((vector_size(16)));

inline std::uint64_t sum_of_lanes(byte_vector lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    std::uint64_t sum = 0;
    for (std::uint64_t half : halves) {
        half = (half & 0x00FF00FF00FF00FFull) + ((half >> 8) & 0x00FF00FF00FF00FFull);
        sum += (half * 0x0001000100010001ull) >> 48;
    }
    return sum;
}

}  // namespace

void count_range(const line_format& format, const char* bytes, text_range& range) {
    const auto end_byte = static_cast<unsigned char>(format.end);
    const byte_vector all_lf = {end_byte, end_byte, end_byte, end_byte, end_byte, end_byte, end_byte, end_byte,
                                end_byte, end_byte, end_byte, end_byte, end_byte, end_byte, end_byte, end_byte};
    const byte_vector none = {};
    std::uint64_t line_ends = 0;
    byte_vector nuls = none;
    std::uint64_t at = range.begin;
    while (at + 64 <= range.end) {
        byte_vector even = none;
        byte_vector odd = none;
        const std::uint64_t stop = std::min(at + 64 * 127, range.end - 63);
        for (; at < stop; at += 64) {
            byte_vector c0;
            byte_vector c1;
            byte_vector c2;
            byte_vector c3;
            std::memcpy(&c0, bytes + at, 16);
            std::memcpy(&c1, bytes + at + 16, 16);
            std::memcpy(&c2, bytes + at + 32, 16);
            std::memcpy(&c3, bytes + at + 48, 16);
            even -= reinterpret_cast<byte_vector>(c0 == all_lf);
            odd -= reinterpret_cast<byte_vector>(c1 == all_lf);
            even -= reinterpret_cast<byte_vector>(c2 == all_lf);
            odd -= reinterpret_cast<byte_vector>(c3 == all_lf);
            nuls |= reinterpret_cast<byte_vector>((c0 == none) | (c1 == none) | (c2 == none) | (c3 == none));
        }
        line_ends += sum_of_lanes(even) + sum_of_lanes(odd);
    }
    bool has_nul = sum_of_lanes(nuls) != 0;
    for (; at < range.end; ++at) {
        line_ends += bytes[at] == format.end;
        has_nul = has_nul || bytes[at] == '\0';
    }
    range.line_ends = line_ends;
    // Where NUL ends the lines, no NUL is content.
    range.has_nul = has_nul && format.end != '\0';
}

}  // namespace lines
