#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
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
// tells them apart, and leaves the rest to strcoll (compare_collated in collated_compare.h).
//
// strxfrm is the costliest step of such a sort, and the primary weights of ASCII text are, in
// the locales where no two ASCII characters make one collating element (no contraction such as
// Spanish "ll"), each character's own weights one after another: those come from a table made
// once for the process's collation, checked against strxfrm for every pair of characters. The
// check costs about as much as strxfrm on a few thousand keys, so the table is made only once
// that many keys have been written without it: a sort of a few lines never pays for it.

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

// The primary weights of each ASCII character but NUL (empty for those the collation passes over
// at first), and whether they may stand in for strxfrm's.
constexpr std::size_t longest_ascii_primary = 8;
struct ascii_weights {
    std::array<std::array<unsigned char, longest_ascii_primary>, 128> weights{};
    std::array<unsigned char, 128> lengths{};
    bool usable = false;
};

// Keys written by strxfrm before the table is made: about what the table's own check costs.
constexpr std::uint64_t keys_before_table = 2048;

// The table for the collation of generation `collation_generation`, once `table_generation`
// says it is made; `keys_without_table` counts the keys written by strxfrm meanwhile.
std::atomic<std::uint64_t> collation_generation{1};
std::atomic<std::uint64_t> table_generation{0};
std::atomic<std::uint64_t> keys_without_table{0};
std::mutex table_making;
ascii_weights table_of_generation;

template <bool checked>
void put_image_byte(sink<checked>& s, unsigned char b) {
    if (b <= last_plain_image_byte) {
        put(s, static_cast<unsigned char>(b + image_shift));
    } else {
        put(s, image_escape);
        put(s, static_cast<unsigned char>(b - last_plain_image_byte));
    }
}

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
    for (std::size_t i = 0; i < size; ++i) put_image_byte(s, static_cast<unsigned char>(image[i]));
}

std::string primary_of(const char* text) {
    std::string whole(64, '\0');
    std::size_t size = std::strxfrm(whole.data(), text, whole.size());
    if (size >= whole.size()) {
        whole.resize(size + 1);
        size = std::strxfrm(whole.data(), text, whole.size());
    }
    whole.resize(size);
    const std::size_t separator = whole.find(level_separator);
    return separator == std::string::npos ? whole : whole.substr(0, separator);
}

// The primary weights of the first piece of the bytes `table` keeps of [at, at + length), from
// the ASCII table; false, with nothing written, where a byte is not ASCII.
template <bool checked>
bool put_ascii_primary(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table* table,
                       const ascii_weights& ascii_primary) {
    std::size_t end = 0;
    for (; end < length; ++end) {
        const unsigned c = table == nullptr ? at[end] : (*table)[at[end]];
        if (c == 0) break;
        if (c >= 0x80 && c != dropped) return false;
    }
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned c = table == nullptr ? at[i] : (*table)[at[i]];
        if (c == dropped) continue;
        for (unsigned k = 0; k < ascii_primary.lengths[c]; ++k) put_image_byte(s, ascii_primary.weights[c][k]);
    }
    return true;
}

ascii_weights ascii_primary_weights() {
    ascii_weights ascii_primary;
    for (unsigned c = 1; c < 128; ++c) {
        const char text[2] = {static_cast<char>(c), '\0'};
        const std::string weights = primary_of(text);
        if (weights.size() > longest_ascii_primary) return ascii_primary;
        std::memcpy(ascii_primary.weights[c].data(), weights.data(), weights.size());
        ascii_primary.lengths[c] = static_cast<unsigned char>(weights.size());
    }
    for (unsigned a = 1; a < 128; ++a) {
        for (unsigned b = 1; b < 128; ++b) {
            const char text[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
            const std::string weights = primary_of(text);
            const auto* wa = reinterpret_cast<const char*>(ascii_primary.weights[a].data());
            const auto* wb = reinterpret_cast<const char*>(ascii_primary.weights[b].data());
            if (weights != std::string(wa, ascii_primary.lengths[a]) + std::string(wb, ascii_primary.lengths[b])) {
                return ascii_primary;
            }
        }
    }
    ascii_primary.usable = true;
    return ascii_primary;
}

// The table for the process's collation, or null while strxfrm is still the cheaper way.
const ascii_weights* ascii_primary_table() {
    const std::uint64_t wanted = collation_generation.load(std::memory_order_acquire);
    if (table_generation.load(std::memory_order_acquire) == wanted) return &table_of_generation;
    if (keys_without_table.fetch_add(1, std::memory_order_relaxed) < keys_before_table) return nullptr;
    const std::lock_guard<std::mutex> making(table_making);
    if (table_generation.load(std::memory_order_relaxed) != wanted) {
        table_of_generation = ascii_primary_weights();
        table_generation.store(wanted, std::memory_order_release);
    }
    return &table_of_generation;
}

}  // namespace

void collation_changed() {
    const std::lock_guard<std::mutex> making(table_making);
    keys_without_table.store(0, std::memory_order_relaxed);
    collation_generation.fetch_add(1, std::memory_order_acq_rel);
}

template <bool checked>
void put_collated(sink<checked>& s, const unsigned char* at, std::size_t length, const text_table* table,
                  bool primary_only) {
    if (primary_only) {
        const ascii_weights* ascii_primary = ascii_primary_table();
        if (ascii_primary != nullptr && ascii_primary->usable && put_ascii_primary(s, at, length, table, *ascii_primary)) {
            return;
        }
    }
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
    if (la == lb && (la == 0 || std::memcmp(a, b, la) == 0)) return 0;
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
