// Sorted runs: the sorted chunks of an input too large for memory, written one after another
// into one temporary storage (unnamed files in stripes) in the output's format (every line
// followed by CR LF), in checked blocks (run_blocks.h), packed for text that packs well. A run's
// offsets, sizes and line starts (logged at least every line_start_spacing bytes, and at every
// long line, which bounds the longest line) are those of the bytes as written; the block index
// maps them to the file, and lets the merge find a line near any place in a run without reading
// its way there. A line longer than a chunk may be a run of its own held by its place in the
// input (held_lines.h): its bytes are counted among the set's bytes as written, but none are
// stored. Reports failure by result; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "external/run_blocks.h"
#include "external/temporary_storage.h"
#include "lines/line_format.h"
#include "lines/block_writer.h"
#include "lines/line_store.h"
#include "platform/platform.h"

namespace external {

struct run {
    std::uint64_t offset = 0;     // of its first byte among the set's bytes as written
    std::uint64_t size = 0;
    std::size_t first_start = 0;  // its line starts: starts.at[first_start, first_start + start_count)
    std::size_t start_count = 0;
    std::size_t first_block = 0;  // its blocks, blocks.at[first_block, first_block + block_count)
    std::size_t block_count = 0;
    bool held = false;            // one line, held by its place in the input (its one block says where)
};

struct run_set {
    platform::file storage;    // unnamed, in stripes: gone with the process
    run* list = nullptr;       // in input order: equal lines of two runs belong in this order
    std::size_t count = 0;
    std::size_t capacity = 0;
    std::uint64_t end = 0;     // the set's bytes as written: where the next run begins
    lines::line_starts starts; // every run's line starts, run after run, as offsets of the bytes written
    bool packed = false;       // blocks packed: set before the first run is written, for all
    std::uint64_t head_bytes = 0;  // the line heads the index keeps (line_head_bytes)
    block_index blocks;        // every run's blocks, run after run
    std::uint64_t stored = 0;  // bytes of the storage file in use
    lines::line_format format; // how the runs' lines end as written: set before the first run
    int write_error = 0;       // after a failed write into the storage (or a merge's): its error number, if known
    held_input held;           // where held lines lie, once any may be (its file set)
};

// Appends a run to the list; its line starts (and blocks) are those added since the last run.
// Fails only for lack of memory.
bool add_run(run_set& runs, std::uint64_t offset, std::uint64_t size);

// Appends a run of one line held in the input at `place`, of `length` content bytes whose XXH3
// is `check`, with its head `head_length` bytes of content): its bytes as written are the line
// and its line end. Fails only for lack of memory, with the set as it was.
bool add_held_run(run_set& runs, std::uint64_t place, std::uint64_t length, std::uint64_t check, const char* head,
                  std::uint64_t head_length);

// A bound on the longest line of the runs, from their logged line starts: every line at least
// lines::line_start_spacing long has its start logged, so the widest gap between two starts (or a
// start and its run's end) is at least the longest line and under twice that spacing more. Held
// runs are left out: their lines are never read whole.
std::uint64_t longest_line_bound(const run_set& runs);

// Closes the storage and frees the list. Copes with a set never filled.
void release_runs(run_set& runs);

enum class run_write_result { written, create_failed, write_failed, memory_failed };

// The share of its size the store's sorted table takes packed, from its first lines: whether runs
// like it are worth packing, and the room they take then.
double sampled_packed_share(const lines::line_store& sorted);

// Writes the store's sorted table as the next run, creating the storage in `folder` for the first.
// Not reserved first, unlike an output: a full disk fails a write the same way, and writes into
// reserved (unwritten) blocks cost ext4 about half again as much.
run_write_result write_run(run_set& runs, temporary_folder& folder, const lines::line_store& sorted);

// The bytes of runs [first, first + count).
std::uint64_t bytes_of_runs(const run_set& runs, std::size_t first, std::size_t count);

}  // namespace external
