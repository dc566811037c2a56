#include <cstring>
#include <string>
#include <vector>

#include "keys/key_writing.h"

// A text key under the locale's collation. GNU sort compares such keys with strcoll, and where a
// key holds NUL bytes, piece by piece between them: the first pieces that collate apart decide,
// and a key whose pieces run out first (all before equal) sorts first. strxfrm's image of a
// piece compares by its bytes as strcoll compares the piece, so the key is the image of each
// piece, a separator between them.
//
// An image holds every byte but NUL, and glibc's are thick with 0x01 and 0x02, which the text
// code escapes: so it has a code of its own, in which the rare top bytes are the escaped ones. A
// byte b of the image from 0x01 to 0xFB is b + 2; 0xFC to 0xFF are 0xFE followed by b - 0xFB.
// The codes are prefix-free and ordered as the bytes are, and all lie above the piece separator
// 0x02, itself above the caller's end mark 0x01: a key that ends sorts before one that goes on,
// in another piece or the same. Turned round (0xFF - x) for -r they stay within 0x01 to 0xFE.
//
// glibc's strcoll and strxfrm do not always agree: for strings that differ only in characters
// its collation ignores at the first levels (blanks, punctuation, invalid bytes), the images can
// order two strings the other way round. They agree on the primary weights, the image's part
// before its first 0x01: a sort prefix of those alone orders lines as strcoll does wherever it
// tells them apart, and leaves the rest to strcoll (compare_collated in key_encoding.h).

namespace keys::writing {
namespace {

constexpr unsigned char piece_separator = 0x02;
constexpr unsigned char image_shift = 2;
constexpr unsigned char last_plain_image_byte = 0xFB;
constexpr unsigned char image_escape = 0xFE;

// A thread's NUL-terminated copy of the key's kept bytes, and the room strxfrm writes into; both
// grow to the longest key the thread has seen and stay.
thread_local std::string kept;
thread_local std::vector<char> image;

// glibc's images of ordinary text run three to five times its length: room for that saves most
// keys a second strxfrm.
std::size_t image_room_for(std::size_t length) { return 5 * length + 32; }

constexpr char level_separator = 0x01;

template <bool checked>
void put_piece(sink<checked>& s, const char* piece, std::size_t length, bool primary_only) {
    if (image.size() < image_room_for(length)) image.resize(image_room_for(length));
    std::size_t size = std::strxfrm(image.data(), piece, image.size());
    if (size >= image.size()) {
        image.resize(size + 1);
        size = std::strxfrm(image.data(), piece, image.size());
    }
    if (primary_only) {
        const void* separator = std::memchr(image.data(), level_separator, size);
        if (separator != nullptr) size = static_cast<std::size_t>(static_cast<const char*>(separator) - image.data());
    }
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(image[i]);
        if (b <= last_plain_image_byte) {
            put(s, static_cast<unsigned char>(b + image_shift));
        } else {
            put(s, image_escape);
            put(s, static_cast<unsigned char>(b - last_plain_image_byte));
        }
    }
}

}  // namespace

template <bool checked>
void put_collated(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table* table,
                  bool primary_only) {
    const char* text = reinterpret_cast<const char*>(at);
    if (table == nullptr) {
        kept.assign(text, length);
    } else {
        kept.clear();
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint16_t to = (*table)[at[i]];
            if (to != dropped) kept.push_back(static_cast<char>(to));
        }
    }
    const char* piece = kept.c_str();
    const char* const end = piece + kept.size();
    for (;;) {
        const std::size_t piece_length = std::strlen(piece);
        put_piece(s, piece, piece_length, primary_only);
        piece += piece_length;
        // Only the first piece's primary weights: the ones after it are strcoll's to compare.
        if (piece == end || primary_only) return;
        put(s, piece_separator);
        ++piece;
    }
}

// Compares [a, a + la) and [b, b + lb) as GNU sort's strcoll does, piece by piece between NULs.
int collate(const char* a, std::size_t la, const char* b, std::size_t lb) {
    if (la == lb && std::memcmp(a, b, la) == 0) return 0;
    thread_local std::string first;
    thread_local std::string second;
    first.assign(a, la);
    second.assign(b, lb);
    const char* p = first.c_str();
    const char* q = second.c_str();
    const char* const p_end = p + la;
    const char* const q_end = q + lb;
    for (;;) {
        const int c = std::strcoll(p, q);
        if (c != 0) return c;
        p += std::strlen(p);
        q += std::strlen(q);
        if (p == p_end || q == q_end) return (p == p_end ? 0 : 1) - (q == q_end ? 0 : 1);
        ++p;
        ++q;
    }
}

template void put_collated<false>(sink<false>&, const unsigned char*, std::size_t, const text_table*, bool);
template void put_collated<true>(sink<true>&, const unsigned char*, std::size_t, const text_table*, bool);

}  // namespace keys::writing
