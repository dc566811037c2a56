// The one pipeline from an open input to sorted content. The input is read in chunks that fit the
// memory budget by the one reader (lines/input.h), which counts line ends as it reads; each chunk
// is cut into lines, indexed and sorted by the engine. An input that fits the budget is the
// one-chunk case: sorted in memory and written from there. A longer one becomes sorted runs in a
// temporary file, merged in passes down to what one merge takes, the last merge being the write.
// Where the caller allows it, a line longer than a chunk of a regular input that stays locked is
// not grown into a chunk but held by its place in the input (external/held_lines.h): found and
// summed in pieces, a run of its own, copied from the input by the merge; the input then keeps
// its lock until it is closed.
// Each step is announced once, as it first begins, through the run's announcer; nothing prints.
// Reports failure by result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "external/budget.h"
#include "external/input_merge.h"
#include "external/merge.h"
#include "external/runs.h"
#include "external/temporary_storage.h"
#include "lines/input.h"
#include "lines/line_format.h"
#include "lines/line_store.h"
#include "order/engine_tunables.h"
#include "platform/platform.h"
#include "platform/progress.h"

namespace pipeline {

// The steps of a run as the user sees them, in this order.
enum class step { reading, counting, allocating, pointers, sorting, saving };

// Called as a step begins, and again when the step goes on with a new amount of work to count
// (later chunks, merge passes): `total` units of it (0: unknown), lines when `in_lines`, else bytes.
using step_announcer = void (*)(step begun, std::uint64_t total, bool in_lines);

// Puts the lines of a chunk in order in place of the engine's rule: it may reorder the store's
// table and shorten it (line_count), never touch the text. False when it could not get the memory.
// `context` is the ordering's own (what the sorter orders by).
using chunk_sorter = bool (*)(void* context, lines::line_store& store, const order::engine_limits& limits);

// The memory a chunk sorter takes beside the chunk, per byte of the chunk's text and line table,
// judged from a sample of the input's text (whole lines but perhaps the last). The chunks are cut
// smaller by it, so that the chunk and what its sorter takes fit the budget together.
using key_share_estimator = double (*)(void* context, const char* text, std::uint64_t bytes);

// How the run cuts and orders lines, made once by the front end and passed to every step that
// reads, sorts, merges, drops or writes them, so that no two of them can end or order two
// lines differently: the line format, and the order of two lines. The chunks are sorted by the
// engine under lines.sort_flags, or by the chunk sorter, whose order the merge's keys and tie
// rule (lines) must give exactly.
struct ordering {
    lines::line_format format;
    order::line_order lines;
    chunk_sorter sort_chunk = nullptr;        // null: the engine, by lines.sort_flags
    key_share_estimator key_share = nullptr;  // null: the sorter takes nothing beside the chunk
    void* context = nullptr;                  // given to sort_chunk and key_share: the sorter's state
};

struct sort_settings {
    ordering order;
    std::uint64_t budget = 0;
    const char* output_name = nullptr;  // where the runs go by default: beside the output
    std::vector<std::string> folders;   // where the runs go, in turn; none: beside the output
    step_announcer announce = nullptr;
    platform::step_progress* meter = nullptr;
    platform::worker_pool* workers = nullptr;
    bool drop_equal_keys = false;       // runs merged keep the first of lines with equal keys (-u)
    bool restorable = true;             // false: the text is not one input's (several were joined)
    // A line longer than a chunk may be held by its place in the input, which then stays locked
    // until it is closed: only where no output route writes into the input before the merge ends
    // (the output is another file) and the lines compare by the sort flags.
    bool hold_long_lines = false;
};

enum class sort_result {
    sorted,
    read_failed,          // reading the input failed
    no_text_buffer,       // not even the least chunk could be had: nothing was read
    memory_failed,        // a longer chunk, a run's line-start log or a merge's blocks could not be had
    output_unusable,      // the runs would go beside the output, whose name leads to no folder
    no_space,             // the runs' folder has no room for them
    storage_not_created,  // no file can be made in the runs' folder
    storage_write_failed, // writing the runs failed
    storage_read_failed,  // reading them back failed
    storage_damaged,      // they came back other than they were written
};

struct sorted_input {
    bool in_runs = false;
    lines::line_store chunk;            // !in_runs: the whole input, its table sorted
    external::run_set runs;             // in_runs: the runs, at most plan.fan_in of them
    external::merge_plan plan;
    external::temporary_folder folder;  // in_runs: where the runs are (its `named` once chosen)
    std::uint64_t line_count = 0;
    order::line_order merge_by;     // in_runs: how the last merge orders their lines
    lines::line_format format;      // how the lines end as written
    platform::worker_pool* workers = nullptr;
    platform::step_progress* meter = nullptr;
    external::merge_result last_merge = external::merge_result::ok;  // of the last write_sorted
    bool restorable = true;  // the chunk's text is the one input's, as read
    // Set: the content is this merge of inputs as they stand (a -m run), written as it is merged;
    // the merge is the caller's.
    external::input_merge* merged_inputs = nullptr;
    int error = 0;           // after read_failed, storage_not_created or storage_write_failed: the error
                             // number (0 where none is known), for its message
};

// Reads `in` to its end and sorts it into `sorted`, which holds nothing yet. On any result but
// `sorted`, `sorted` holds nothing again (the input stays open: it is the caller's).
sort_result sort_input(lines::input& in, const sort_settings& settings, sorted_input* sorted);

// Frees what `sorted` holds. Copes with a part built or nothing at all.
void release_sorted(sorted_input& sorted);

}  // namespace pipeline
