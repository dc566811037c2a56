// The line store: the whole input file in one block, cut into lines in place, a table of pointers
// to those lines, and the writer that puts them out in table order, each followed by CR LF.
// A line ends at each LF (a CR just before it belongs to the line end) and at the end of the file;
// its in-memory terminator is a NUL written over that CR, that LF, or the block's one spare byte.
// Guarantees: every input byte that is not a line end reaches the output, and the input's content
// as read can be written back. Where the output goes is src/output's business, not this module's.
// Operations report failure by their result.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace lines {

// Ranges of the buffer that count_line_ends and index_lines work on in parallel. Counting reads
// equal ranges [begin, end), wherever they fall, so that long lines do not leave threads idle.
// Cutting writes, so each range cuts from just after its first LF (`cut_begin`; the start of the
// buffer for the first range) to the next range's cut_begin: no two ranges ever write the same
// byte, and no range reads a byte outside what it cuts (the byte before it is an LF, which the
// previous range may be overwriting at that moment).
struct text_range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t line_ends = 0;       // LF bytes in [begin, end)
    bool has_nul = false;
    std::uint64_t cut_begin = 0;       // no_cut when [begin, end) holds no LF
    std::uint64_t bare_line_ends = 0;  // LFs without a CR before them, among those this range cuts
};

inline constexpr std::uint64_t no_cut = UINT64_MAX;

inline constexpr unsigned most_text_ranges = platform::most_threads * platform::units_per_thread;

// Output is gathered into blocks of this size per thread before it is written.
inline constexpr std::uint64_t output_block_bytes = std::uint64_t{4} << 20;

struct line_store {
    platform::file input;
    char* text_buffer = nullptr;  // file_size bytes of the file, one spare byte, then zeros
    std::uint64_t file_size = 0;
    std::uint64_t buffer_bytes = 0;  // as allocated: rounded up to whole map words

    char** line_table = nullptr;
    std::uint64_t table_capacity = 0;
    std::uint64_t line_count = 0;
    bool table_placed = false;  // line_table and the NUL map live in memory the store does not own

    // Set only when the file holds NUL bytes: one bit per buffer byte (bit k of word w for byte
    // 64 w + k), marking the NULs that are line content, so that the writer can tell them from
    // terminators and write every byte.
    std::uint64_t* content_nul_map = nullptr;
    std::uint64_t content_nul_map_words = 0;  // as allocated
    bool has_nul_bytes = false;
    bool last_line_unterminated = false;  // bytes follow the last LF (or there is no LF)

    text_range ranges[most_text_ranges];
    unsigned range_count = 0;
    bool ranges_counted = false;  // read_input_file counted each range as it read it
    platform::worker_pool* workers = nullptr;  // runs every parallel step; set before the first
};

// The bytes a text buffer needs for `file_size` bytes of text: the text, its spare byte, the
// bytes the sort may read past the last line, in whole words of the content-NUL map.
std::uint64_t text_buffer_bytes(std::uint64_t file_size);

// The bytes of the content-NUL map for `file_size` bytes of text, when the text holds a NUL.
std::uint64_t nul_map_bytes(std::uint64_t file_size);

// The store takes `input`, opened (and locked, where it is to be) by the caller, with its size,
// and allocates text_buffer (text_buffer_bytes(file_size)) for it. Fails only for lack of memory;
// the input is then still the caller's.
bool take_input(line_store& store, platform::file input, std::uint64_t file_size);

// Reads the file into text_buffer, in ranges that are counted (see count_line_ends) as each comes
// in, while it is still in the cache. If the file shrank since its size was taken, what was read
// is the content (file_size becomes that); a file that grew is read only up to its first size.
bool read_input_file(line_store& store);

// Counts the line ends, and so the lines: the LF bytes, plus one when bytes follow the last LF
// (that last line ends at the end of the file). The result is the line table's size.
// Cannot fail.
std::uint64_t count_line_ends(line_store& store);

// Allocates line_table for `count` entries (none for an empty file), and the content-NUL map when
// the file holds NUL bytes. Fails only for lack of memory.
bool allocate_line_table(line_store& store, std::uint64_t count);

// The bytes place_line_table needs for `count` entries: the table, then the content-NUL map when
// the text holds NUL bytes (known once count_line_ends has run).
std::uint64_t line_table_bytes(const line_store& store, std::uint64_t count);

// Like allocate_line_table, but in `memory`: line_table_bytes(store, count) bytes, 8-byte
// aligned, which stay the caller's (release_line_table leaves them alone). Cannot fail.
void place_line_table(line_store& store, std::uint64_t count, void* memory);

// Cuts the lines in place and fills line_table in file order; sets line_count. Cannot fail.
void index_lines(line_store& store);

// How count_line_ends splits the buffer into ranges for `threads` threads (exposed for tests): at
// most most_text_ranges of them, of equal size.
void plan_ranges(line_store& store, unsigned threads);

// Length of a line of the store in bytes, content NULs included, terminator excluded.
std::uint64_t line_length(const line_store& store, const char* line);

// The exact size write_lines will produce: every line's bytes plus two per line.
std::uint64_t output_size(const line_store& store);

// Writes line_table[0, line_count), each followed by CR LF, into `output`: at offsets from 0 when
// `at_offsets` (a regular file, whose size the caller has reserved), else in sequence at its
// position (a pipe, a device, standard output). Neither reserves, cuts nor closes. Fails on any
// write error, after which the output holds an unknown part of the lines.
bool write_lines(const line_store& store, platform::file output, bool at_offsets);

// Writes the input's content as it was read into `output` from offset 0, for a rewrite of the
// input that failed part way. Undoes the cutting into lines: the table is of no use afterwards.
bool write_original_content(line_store& store, platform::file output);

// Writes line_table[0, line_count) each followed by CR LF, output_size(store) bytes in all, at
// `offset` of a regular file, or in sequence into anything else; reserves, cuts and closes
// nothing: for one sorted piece of a larger output. Reports a failed write.
bool write_lines_at(const line_store& store, platform::file output, std::uint64_t offset);

// Frees line_table and the NUL map, keeping the text and the input: the text can then be cut
// into lines afresh, or replaced. Copes with a table that was never allocated.
void release_line_table(line_store& store);

// Frees line_table, text_buffer and the NUL map, then closes the input file. Copes with a store
// that was only partly built, at any step.
void release_line_store(line_store& store);

}  // namespace lines
