// Merging inputs as they stand (a -m run): each input is read through a cursor a block at a time,
// and the shared loser tree (order/multiway_merge.h) always puts out the least current line under
// the run's order, equal lines the earlier input's first, so that inputs that are not sorted come
// out in the one interleaving that rule gives. With equal lines dropped (-u) a line goes out only
// where it differs from the last one put out.
//
// An input that is also the output is first copied into the merge's own unnamed file in the
// temporary folder, so that the output can replace its file while the merge reads the copy. More
// inputs than the fan-in (the batch size, and what the open-file limit leaves) are merged in
// passes: whole groups of fan-in inputs from the front, then one shorter group where the inputs
// left would not fit beside the merged groups, each group's merge a region of the merge's own
// file in place of the group, until the fan-in takes all of them. Only the inputs of one group
// are open at once; a FIFO among them is opened with its group.
//
// Inputs that cannot be read at offsets (pipes, FIFOs, devices, standard input) are read as they
// come, a block at a time, never copied: where one of them is left for the last merge, that merge
// runs once, on one thread, straight into the output, and its size is known only once it is
// written (a streaming merge). Standard input is read by its first "-" only: later ones find it
// at its end.
//
// Otherwise the last merge runs on every worker when all its inputs are found sorted: the inputs are cut
// at splitters into slices (order/multiway_merge.h's search), each worker merges slices and checks
// as it goes that every input's lines come in order, up to the first line of the next slice; on
// any disorder the merge starts again from the beginning on one thread. The slices give the same
// bytes as the one-thread merge. Memory is a block per input per worker and an output block per
// worker, never the inputs' size.
//
// An order without a key maker compares whole lines as plain bytes. Reports failure by result,
// with the input it concerns; nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lines/line_format.h"
#include "order/line_order.h"
#include "platform/input_files.h"
#include "platform/platform.h"
#include "platform/workers.h"

namespace external {

// One input as the merge reads it: [begin, end) of `file`, or of the file under `name`, opened
// while its group is merged.
struct merge_source {
    platform::file file;         // descriptor -1 while closed
    bool own_storage = false;    // a region of the merge's own file
    std::size_t input = 0;       // the named input it holds (or the first of those merged into it)
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool ends_unfinished = false;  // its last line lacks its line end, which the output adds
    bool stream = false;           // read in sequence; `end` is stream_size, its end unknown
    bool standard_input = false;   // descriptor 0, which the merge never closes
};

enum class input_merge_result {
    ok,
    open_failed,    // an input could not be opened (failed_input, error)
    read_failed,    // an input could not be read (failed_input, error)
    storage_not_created,  // the merge's own file could not be made (error)
    storage_failed, // the merge's own file could not be written (error)
    memory_failed,
    write_failed,   // the output refused a write
    already_written,  // a streaming merge was asked for its output again
};

struct input_merge {
    // Set by the caller.
    const char* const* names = nullptr;  // the inputs, "-" for standard input
    std::size_t input_count = 0;
    order::line_order by;
    lines::line_format format;
    bool drop_equal_lines = false;       // -u
    std::size_t fan_in = 16;             // at least 2
    const char* folder = nullptr;        // where the merge's own file goes
    platform::inode_place output_place;  // the output's file, when it is an existing one
    platform::worker_pool* workers = nullptr;
    unsigned threads = 1;
    // Made by prepare_merge.
    merge_source* sources = nullptr;
    std::size_t count = 0;
    platform::file storage;              // the merge's own file, once one is needed
    std::uint64_t storage_end = 0;
    bool streaming = false;              // a stream is left for the last merge: it writes once
    bool written = false;                // a streaming merge has written its output
    std::uint64_t output_size = 0;       // the bytes the last merge writes (streaming: wrote, 0 before)
    bool checked_sorted = false;         // a pass found every input sorted
    bool found_disorder = false;         // a pass found an input that is not
    std::size_t slices = 0;              // the last merge's slices, once cut (1: one thread)
    bool fine_slices = false;            // cut to fit output blocks
    std::uint64_t* bounds = nullptr;     // (slices + 1) x count: where slice s begins in source r
    input_merge_result last_result = input_merge_result::ok;  // of the last write_merge
    // Why it failed.
    std::size_t failed_input = 0;
    int error = 0;
};

// Opens the inputs (copying the output, when it is one), merges groups down to the fan-in, and,
// unless the merge is a streaming one, learns the size of the output (under -u by merging
// without writing). The inputs that stay are left open for write_merge.
input_merge_result prepare_merge(input_merge& merge);

// Writes the merge of the inputs into `into`: at offsets from 0 when `at_offsets` (a regular
// file), else in sequence. May be called again, but for a streaming merge (already_written).
input_merge_result write_merge(input_merge& merge, platform::file into, bool at_offsets);

// Closes and frees what the merge holds.
void release_merge(input_merge& merge);

}  // namespace external
