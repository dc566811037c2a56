// Putting one chunk of lines in the order rowsort's key options ask for. Lines compared as whole
// byte strings (no key, no ordering option, no NUL among their bytes) go to the engine as they
// are. Every other order is the engine's plain byte order on normalized keys (keys/): each line's
// key is built in parallel beside a pointer back to the line, the keys are sorted, and the table
// is made to point at the lines again. Ties between equal keys are broken by the whole line, or
// (-s, -u) by input order; -u then keeps the first line of each run of equal keys.
// The same comparisons order the merge of the chunks' runs. Every function is given the options it orders by. Reports failure by result.
#pragma once

#include <cstdint>

#include "order/line_order.h"
#include "lines/line_store.h"
#include "order/engine_tunables.h"
#include "keys/key_options.h"

namespace keys {

// True when lines of equal keys are compared whole after them (the last resort): not with -s or
// -u, nor where the key is already the whole line by the locale's collation.
bool last_resort_follows(const key_options& options);

// True when the options order whole lines by their bytes alone (no key, no ordering option, no
// -b): the engine's own order, for lines that hold no NUL.
bool orders_whole_lines(const key_options& options);

// What sorting a run's chunks by keys takes, for the pipeline's chunk sorter and key-share
// estimator (their `context`): the options, the byte lines end at, and the key bytes a text
// byte came to in the sample key_share judged (0: none yet), so that each worker's key buffer
// is sized once; a unit whose keys are longer grows its buffer.
struct chunk_sorting {
    const key_options* options = nullptr;
    char line_end = '\n';
    double key_bytes_per_text_byte = 0;
};

// The pipeline's chunk sorter (pipeline/sort_input.h): orders store.line_table by the options of
// the chunk_sorting `context` points at. False when the keys could not get their memory.
bool sort_keyed_chunk(void* context, lines::line_store& store, const order::engine_limits& limits);

// The memory sort_keyed_chunk takes for a chunk like `text` (a sample of the input: whole lines,
// perhaps a partial last one), per byte of the chunk's text and line table: the keys, their
// entries and the table that sorts them, under the chunk_sorting `context` points at, whose
// buffer size for the chunks to come it also sets.
double key_share(void* context, const char* text, std::uint64_t bytes);

// The keys of a line and their end mark, with no tie-break after them. A chunk's entries break
// ties by the line's head (entry_key) and then by sorting each run of equal entries by its whole
// lines, or with -s and -u by input order, whose digits end the entry; a merge or a check outside
// a collation compares the lines whole only where these tie (compare_by_last_resort).
std::size_t keys_only(const key_options& options, const char* line, std::size_t length, char* out,
                      std::size_t capacity);

// The last resort outside a collation: the lines' bytes, turned round by -r. It orders lines as
// the whole-line part of merge_key does, without writing that part for every line.
int compare_by_last_resort(const key_options& options, const char* a, std::size_t a_length, const char* b,
                           std::size_t b_length);

// A line's key as lines are compared under `options`, by the merge of sorted
// runs (external/merge.h's line_key_maker) and, with input order after it for -s and -u, by the
// sort: the keys and, but for -s and -u, the whole line (whole lines in byte order: the line's
// own bytes); equal ones are left to input or run order (and, for -u, the lines after the first
// of equal keys are dropped).
std::size_t merge_key(const key_options& options, const char* line, std::size_t length, char* out, std::size_t capacity);

// How a merge of runs that sort_keyed_chunk sorted orders their lines: exactly as the chunks
// were ordered. By merge_key's keys; under a locale's collation by the chunks' own sort prefixes
// and, where those tie, by compare_collated, since strxfrm's images order some strings unlike
// strcoll; by the engine's rule where that orders whole lines and they end at NUL (and so hold
// none). `options` must outlive every merge.
order::line_order line_order_for(const key_options& options, bool lines_end_at_nul);

// How -m merges its inputs as they stand, in the same order as line_order_for: whole lines in
// plain byte order by the engine's rule, and under a collation by compare_collated alone (no
// key), since no chunk of theirs was sorted by weights.
order::line_order input_merge_order_for(const key_options& options, bool lines_end_at_nul);

}  // namespace keys
