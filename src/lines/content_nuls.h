// Internal to src/lines: the map of the NUL bytes that are line content, so that the writer and
// line_length can tell them from the terminators that cutting wrote. Read and built 64 bytes (one
// map word) at a time: the text buffer is whole map words long (text_buffer_bytes).
#pragma once

#include <cstdint>

#include "lines/line_store.h"

namespace lines {

// Map words for `text` bytes of text.
inline std::uint64_t map_words(std::uint64_t text) { return text / 64 + 1; }

// Marks the NULs among text bytes [64 first_word, 64 last_word); bytes from file_size on are not
// content. Run before any terminator is written.
void mark_content_nuls(line_store& store, std::uint64_t first_word, std::uint64_t last_word);

// True when the byte at `offset` was a NUL in the text as read.
inline bool is_content_nul(const line_store& store, std::uint64_t offset) {
    return offset < store.file_size && (store.content_nul_map[offset / 64] >> (offset % 64) & 1) != 0;
}

// The first terminator at or after `from`: a 0 byte that was not a 0 in the text. Every line has
// one inside the buffer (its cut line end, or the spare byte after an open last line).
std::uint64_t next_terminator(const line_store& store, std::uint64_t from);

}  // namespace lines
