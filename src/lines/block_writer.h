// The ordered block writer: the one way sorted lines go out, for the in-memory save, the runs and
// the merge. A job's output is cut into units numbered from 0; one worker gathers a unit's lines
// (each followed by CR LF) into a block of its own and writes it where the unit's bytes belong:
// through one turn in unit order (a stream, or a file whose units' places are not known ahead:
// there the turn only hands out the place of a unit gathered whole, and its write comes after),
// or at the unit's own offset as soon as the block fills (a file whose units' places are known).
// The gathering, which is all cache misses or merging, runs on every worker at once, and so do
// the writes into a file, two at a time: those of units gathered whole, after handing on the
// turn, and those of units whose places are known.
// Optionally it logs line starts for a run's index, and shows the bytes to a sink (block_sink).
// Reports failure by result; nothing prints.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <semaphore>

#include "lines/line_format.h"
#include "platform/platform.h"
#include "platform/progress.h"

namespace lines {

// Each worker's block in a merge, and the most a table's write gives one (which sizes its blocks
// to its units): large writes, so that handovers between workers are rare (a stream's
// output goes out one write at a time, each handover a wake-up): 4 MiB writes took the merge of
// 2 GiB from 2.0 s to 1.3 s against 256 KiB ones on 15 threads.
inline constexpr std::uint64_t output_block_bytes = std::uint64_t{4} << 20;

// A run's index logs a line start at least every this many bytes, and every line this long or
// longer: between two logged starts lie either one line, or whole lines under twice this in all,
// so that a search of a run reads little around any logged start.
inline constexpr std::uint64_t line_start_spacing = std::uint64_t{64} << 10;

// Where a job's bytes go in place of its file (a packed run's storage), or what is shown them
// before they go into the file (`beside_file`: the index of a run's blocks as written): each block
// a unit puts out, with the unit and the block's offset from the unit's first byte, and whether it
// begins a line; `settle` is told every unit's first byte once all have ended (from
// end_block_job). Both are called from any worker at once, so the sink keeps its own order. A
// false result fails the job as a failed write does.
struct block_sink {
    bool (*put)(void* context, std::uint64_t unit, std::uint64_t unit_offset, const char* bytes, std::uint64_t size,
                bool line_start) = nullptr;
    void (*settle)(void* context, const std::uint64_t* unit_places, std::uint64_t units) = nullptr;
    void* context = nullptr;
    bool beside_file = false;  // the job writes its file as it would without a sink
};

// Offsets of line starts, in increasing order.
struct line_starts {
    std::uint64_t* at = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    bool short_of_room = false;  // a start could not be added: the list is not whole
};

// Appends `offset`. Fails only for lack of memory, leaving the list as it was but marked.
bool add_line_start(line_starts& starts, std::uint64_t offset);
void release_line_starts(line_starts& starts);

struct block_job {
    platform::file file;
    bool at_offsets = false;     // a regular file, written with pwrite; else in sequence
    std::uint64_t offset = 0;    // at_offsets: where unit 0's bytes begin
    bool known_places = false;   // at_offsets only: each unit is told its offset when it begins
    platform::step_progress* meter = nullptr;  // counts the bytes written, when set
    line_starts* log = nullptr;  // when set, the line starts written, as offsets in the file
    const block_sink* sink = nullptr;  // when set, takes the bytes instead of `file`, or sees them first
    line_format format;          // how the lines it is given end once written

    // The writer's own, set up by begin_block_job.
    std::atomic<std::uint64_t> turn{0};  // the unit whose bytes go out next
    std::uint64_t position = 0;          // where the turn's holder writes; touched only by it
    std::atomic<bool> failed{false};
    std::counting_semaphore<2> writers{2};  // writes into the file at once
    std::uint64_t units = 0;
    line_starts* unit_logs = nullptr;     // per unit, offsets from the unit's first byte
    std::uint64_t* unit_places = nullptr; // per unit, its first byte's offset in the file
};

// One unit in the hands of one worker.
struct unit_output {
    block_job* job = nullptr;
    std::uint64_t unit = 0;
    char* block = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;
    std::uint64_t written = 0;  // bytes of the unit put out or gathered so far
    bool holding_turn = false;
    bool logged_any = false;
    std::uint64_t last_logged = 0;
};

// Prepares `job` (its fields up to `sink` set) for `units` units. Fails only for lack of memory
// for the units' places, which only a log or known places need.
bool begin_block_job(block_job& job, std::uint64_t units);

// Takes unit `unit` with `block` (`capacity` bytes, the worker's own). With known places,
// `place` is the offset of the unit's first byte; otherwise it is unused. Units must be begun in
// increasing order, as the pool hands them out, so that every earlier unit is already in some
// worker's hands and a wait for the turn always ends.
unit_output begin_unit(block_job& job, std::uint64_t unit, char* block, std::uint64_t capacity, std::uint64_t place);

// Gathers the line [line, line + length) and CR LF. A line larger than the block goes out
// directly. False once the job has failed (nothing more is written).
bool put_line(unit_output& out, const char* line, std::uint64_t length);

// Puts a line of `length` content bytes and CR LF, as put_line does, whose bytes are not in
// memory: `fill` brings them in turn into the unit's own block (emptied first), `size` bytes at a
// time from the line's byte `from`, and false from it fails the put, with the job failed only
// when a write failed. A line longer than any memory at hand goes out through the unit's block.
using piece_filler = bool (*)(void* context, char* into, std::uint64_t from, std::uint64_t size);
bool put_line_from(unit_output& out, std::uint64_t length, piece_filler fill, void* context);

// Copies n bytes in pieces of 16, 8, 4, 2 and 1 that may overlap each other, never reading or
// writing outside [from, from + n) and [to, to + n): for lines of a few dozen bytes, without the
// call a copy of unknown length costs.
inline void copy_short(char* to, const char* from, std::uint64_t n) {
    if (n >= 16) {
        for (std::uint64_t at = 0; at + 16 < n; at += 16) std::memcpy(to + at, from + at, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(to, from, 2);
        std::memcpy(to + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        to[0] = from[0];
    }
}

// What put_line does, where it is only a copy into the block: the block has room for the line
// and its end, and no line starts are logged. False, with nothing done, elsewhere: put_line then
// does it. Inline, so that gathering millions of short lines costs no call a line.
inline bool gather_in_block(unit_output& out, const char* line, std::uint64_t length) {
    const line_format& format = out.job->format;
    const unsigned end_bytes = format.written_end_bytes;
    if (out.job->unit_logs != nullptr || out.used + length + end_bytes > out.capacity) return false;
    char* to = out.block + out.used;
    copy_short(to, line, length);
    to[length] = format.written_end[0];
    if (end_bytes == 2) to[length + 1] = format.written_end[1];
    out.used += length + end_bytes;
    out.written += length + end_bytes;
    return true;
}

// Writes what the block holds and hands the turn on, also after a failure.
void end_unit(unit_output& out);

// After every unit has ended: joins the units' logged starts into the job's log (a start that
// finds no room marks it short_of_room), and frees what begin_block_job took. True when every
// write succeeded.
bool end_block_job(block_job& job);

}  // namespace lines
