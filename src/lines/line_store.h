// The line store: text held in one block, cut into lines in place, and a table of pointers to
// those lines. The text arrives through lines/input.h, counted in ranges as it comes in; the
// lines to sort are a prefix of the text held (all of it for a whole input, the whole lines of a
// chunk otherwise), and what follows them stays for the next chunk. A line ends at each LF (a CR
// just before it belongs to the line end) and at the end of the text; its in-memory terminator is
// a NUL written over that CR, that LF, or the block's one spare byte. Guarantees: every byte that
// is not a line end reaches the output, and the text as read can be written back. Where the
// output goes is src/output's business. Operations report failure by their result.
#pragma once

#include <cstdint>

#include "lines/line_format.h"
#include "platform/platform.h"
#include "platform/progress.h"

namespace lines {

// A counted piece of the text, [begin, end). Counting reads ranges wherever they fall, so that
// long lines do not leave threads idle. Cutting writes, so each range cuts from just after its
// first LF (`cut_begin`; the start of the text for the first range) to the next range's
// cut_begin: no two ranges ever write the same byte, and no range reads a byte outside what it
// cuts (the byte before it is an LF, which the previous range may be overwriting at that moment).
struct text_range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t line_ends = 0;       // LF bytes in [begin, end)
    bool has_nul = false;
    std::uint64_t cut_begin = 0;       // no_cut when [begin, end) holds no LF
    std::uint64_t cut_end = 0;         // the next cutting range's cut_begin, or the lines' end
    std::uint64_t first_entry = 0;     // the table slot of the line after its first LF
    std::uint64_t bare_line_ends = 0;  // LFs without a CR before them, among those this range cuts
};

inline constexpr std::uint64_t no_cut = UINT64_MAX;

// Ranges a store keeps at most: the reader cuts a whole input into at most most_text_ranges, and a
// chunk filled by several reads takes one more for each read and for the tail it keeps.
inline constexpr unsigned most_text_ranges = platform::most_threads * platform::units_per_thread;
inline constexpr unsigned range_capacity = most_text_ranges + 64;

struct line_store {
    char* text_buffer = nullptr;
    std::uint64_t buffer_bytes = 0;  // as allocated: the text, its slack, and a placed table
    std::uint64_t held = 0;          // bytes of text held, counted in `ranges`
    std::uint64_t file_size = 0;     // the text whose lines are sorted: [0, file_size) of it

    text_range* ranges = nullptr;  // range_capacity of them, covering [0, held) in order
    unsigned range_count = 0;

    char** line_table = nullptr;
    std::uint64_t table_capacity = 0;
    std::uint64_t line_count = 0;
    bool table_placed = false;  // line_table and the NUL map live in the text block

    // Set only when the text holds NUL bytes in more than one line: one bit per buffer byte (bit k
    // of word w for byte 64 w + k), marking the NULs that are line content, so that the writer can
    // tell them from terminators and write every byte. A lone line's end is found without it.
    std::uint64_t* content_nul_map = nullptr;
    std::uint64_t content_nul_map_words = 0;  // as allocated
    bool has_nul_bytes = false;
    bool last_line_unterminated = false;  // bytes follow the last LF (or there is no LF)
    // Set when the table holds only some of the lines cut (rowsort's -u keeps the first of equal
    // lines): what writing them takes, which the text's size no longer tells.
    bool table_shortened = false;
    std::uint64_t table_output_bytes = 0;

    platform::worker_pool* workers = nullptr;  // runs every parallel step; set before the first
    platform::step_progress* meter = nullptr;  // counts the work done, when set
    line_format format;                        // how its lines end; set before the first read
};

// The bytes a text buffer needs for `text` bytes: the text, its spare byte, the bytes the sort may
// read past the last line, in whole words of the content-NUL map.
std::uint64_t text_buffer_bytes(std::uint64_t text);

// The bytes of the content-NUL map for `text` bytes of text, when the text holds a NUL.
std::uint64_t nul_map_bytes(std::uint64_t text);

// Allocates the store's block of `bytes` (at least text_buffer_bytes of the text it will hold)
// and its range list; the store holds no text yet. Fails only for lack of memory, with nothing
// held.
bool allocate_text(line_store& store, std::uint64_t bytes);

// Grows the block to `bytes`, keeping the text and its ranges. Fails for lack of memory, with the
// store as it was.
bool grow_text(line_store& store, std::uint64_t bytes);

// Counts the line ends of text bytes [range.begin, range.end) in `format` and notes whether they
// hold a NUL.
void count_range(const line_format& format, const char* text, text_range& range);

// Appends counted range [begin, end) to the text held (which then ends at `end`). There is
// always room: see range_capacity. Safe to call only from one thread at a time.
void add_range(line_store& store, const text_range& counted);

// LFs in the text held.
std::uint64_t line_ends_held(const line_store& store);

// Whether any NUL byte is among the text held (counted so far, before the chunk is cut).
bool nul_held(const line_store& store);

// Bytes the text held would take with its NUL map and a table for every line end held and one more.
std::uint64_t bytes_held_with_table(const line_store& store);

// The offset just after the `count`-th LF of the text held (1 <= count <= line_ends_held).
std::uint64_t after_line_end(const line_store& store, std::uint64_t count);

// Makes the text's first `size` bytes the lines to sort, as the text held up to there: the range
// holding that offset is cut there, and both parts counted anew. `size` ends the held text or
// follows an LF.
void take_lines(line_store& store, std::uint64_t size);

// Counts the lines to sort: the LF bytes, plus one when bytes follow the last LF (that last line
// ends where the lines end). The result is the line table's size. Cannot fail.
std::uint64_t count_line_ends(line_store& store);

// Allocates line_table for `count` entries (none for an empty text), and the content-NUL map when
// the text holds NUL bytes and more than one line. Fails only for lack of memory.
bool allocate_line_table(line_store& store, std::uint64_t count);

// The bytes place_line_table needs for `count` entries: the table, then the content-NUL map when
// the text holds NUL bytes (known once count_line_ends has run) and count is more than one.
std::uint64_t line_table_bytes(const line_store& store, std::uint64_t count);

// Like allocate_line_table, but in the text block just after text_buffer_bytes(held): the caller
// has made sure line_table_bytes(store, count) fit there. Cannot fail.
void place_line_table(line_store& store, std::uint64_t count);

// Cuts the lines in place and fills line_table in text order; sets line_count. Cannot fail.
void index_lines(line_store& store);

// Length of a line of the store in bytes, content NULs included, terminator excluded.
std::uint64_t line_length(const line_store& store, const char* line);

// The exact size write_lines will produce: every line's bytes plus two per line.
std::uint64_t output_size(const line_store& store);

// Puts back the bytes that cutting the lines overwrote, so that the text is as it was read, and
// writes it into `output` from offset 0: for a rewrite of the input that failed part way. The
// table is of no use afterwards.
bool write_original_text(line_store& store, platform::file output);

// Forgets the text held after its first `size` bytes (`size` follows an LF), for a reader that
// gives those bytes back to the input to be read again. Cannot fail.
void drop_text_after(line_store& store, std::uint64_t size);

// Moves the text held after the lines (a chunk's unfinished tail) to the front, with its ranges,
// and frees the table: the store then holds only that tail, ready for more text.
void keep_tail(line_store& store);

// Frees line_table and the NUL map, keeping the text. Copes with a table never allocated.
void release_line_table(line_store& store);

// Frees everything the store holds. Copes with a store that was only partly built, at any step.
void release_line_store(line_store& store);

}  // namespace lines
