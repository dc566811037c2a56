/*
 * Keeps a set of sorted runs as a run list beside two shared arrays, line starts and blocks, in
 * which each run owns one consecutive stretch. Writing a run, or holding one in the input, first
 * appends to those arrays; add_run then claims whatever no earlier run owns, so it must come last.
 * Two positions advance separately: end counts bytes as written, stored the bytes used in the
 * storage file.
 */
#include "external/runs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lines/line_format.h"
#include "lines/line_writer.h"
#include "order/sort_engine.h"
#include "platform/growing_arrays.h"

namespace external {

namespace {

// Bytes of a chunk's first lines that the packing is judged on: sixteen blocks, enough to be
// typical of sorted text, little to pack twice.
constexpr std::uint64_t packing_sample_bytes = 16 * run_block_bytes;

}  // namespace

bool add_run(run_set& runs, std::uint64_t offset, std::uint64_t size) {
    if (!platform::room_for_one_more(runs.list, runs.capacity, runs.count, 64)) return false;
    // The last run's stretch ends where the new one begins: with first_start 10 and start_count 5
    // there, and 18 starts logged, the new run gets first_start 15 and start_count 3.
    const run* last = runs.count == 0 ? nullptr : &runs.list[runs.count - 1];
    const std::size_t first = last == nullptr ? 0 : last->first_start + last->start_count;
    const std::size_t first_block = last == nullptr ? 0 : last->first_block + last->block_count;
    runs.list[runs.count++] = run{offset, size, first, runs.starts.count - first, first_block, runs.blocks.count - first_block};
    return true;
}

bool add_held_run(run_set& runs, std::uint64_t place, std::uint64_t length, std::uint64_t check, const char* head,
                  std::uint64_t head_length) {
    block_entry entry;
    entry.offset = runs.end;
    entry.place = place;
    entry.check = check;
    entry.line_start = true;
    entry.held = true;
    // Zeroed memory leaves the copied head NUL-ended, with readable slack after it.
    entry.head = static_cast<char*>(std::calloc(static_cast<std::size_t>(head_length + 1 + order::line_read_slack), 1));
    if (entry.head == nullptr) return false;
    std::memcpy(entry.head, head, static_cast<std::size_t>(head_length));
    entry.head_length = static_cast<std::uint32_t>(head_length);
    // Counts from before the appends, to which a failure below returns both arrays.
    const std::size_t starts = runs.starts.count;
    const std::size_t blocks = runs.blocks.count;
    if (!platform::room_for_one_more(runs.blocks.at, runs.blocks.capacity, runs.blocks.count, 256)) {
        std::free(entry.head);
        return false;
    }
    runs.blocks.at[runs.blocks.count++] = entry;
    // The line end is counted though nothing is stored: 1000 content bytes with a two-byte end
    // advance end by 1002 and leave stored alone.
    const std::uint64_t size = length + runs.format.written_end_bytes;
    if (!lines::add_line_start(runs.starts, runs.end) || !add_run(runs, runs.end, size)) {
        std::free(entry.head);
        runs.starts.count = starts;
        // Cleared because write_run takes a set flag for its own lack of memory.
        runs.starts.short_of_room = false;
        runs.blocks.count = blocks;
        return false;
    }
    runs.list[runs.count - 1].held = true;
    runs.end += size;
    return true;
}

std::uint64_t longest_line_bound(const run_set& runs) {
    std::uint64_t widest = 0;
    for (std::size_t r = 0; r < runs.count; ++r) {
        const run& each = runs.list[r];
        if (each.held) continue;
        for (std::size_t k = 0; k < each.start_count; ++k) {
            const std::size_t at = each.first_start + k;
            // The last start is measured to the run's end: starts 0 and 5000 in a run ending at
            // 9000 give gaps of 5000 and 4000, so 5000. Gaps include line ends.
            const std::uint64_t next = k + 1 < each.start_count ? runs.starts.at[at + 1] : each.offset + each.size;
            widest = std::max(widest, next - runs.starts.at[at]);
        }
    }
    return widest;
}

void release_runs(run_set& runs) {
    platform::close_file(runs.storage);
    runs.storage = platform::file{};
    std::free(runs.list);
    lines::release_line_starts(runs.starts);
    release_blocks(runs.blocks);
    runs = run_set{};
}

double sampled_packed_share(const lines::line_store& sorted) {
    char* sample = static_cast<char*>(std::malloc(static_cast<std::size_t>(packing_sample_bytes)));
    // Without memory for a sample, the share is reported as no saving at all.
    if (sample == nullptr) return 1.0;
    std::uint64_t held = 0;
    const unsigned end_bytes = sorted.format.written_end_bytes;
    for (std::uint64_t k = 0; k < sorted.line_count && held < packing_sample_bytes; ++k) {
        const char* line = sorted.line_table[k];
        const std::uint64_t length = std::min(lines::line_length(sorted, line), packing_sample_bytes - held);
        std::memcpy(sample + held, line, static_cast<std::size_t>(length));
        held += length;
        // The end may be cut as well: with 10 bytes left, a 9-byte line leaves room for one byte
        // of a two-byte end.
        const std::uint64_t ends = std::min<std::uint64_t>(end_bytes, packing_sample_bytes - held);
        std::memcpy(sample + held, sorted.format.written_end, static_cast<std::size_t>(ends));
        held += ends;
    }
    const double share = packed_share(sample, held);
    std::free(sample);
    return share;
}

run_write_result write_run(run_set& runs, temporary_folder& folder, const lines::line_store& sorted) {
    if (runs.storage.descriptor < 0 && !create_storage(folder, &runs.storage)) return run_write_result::create_failed;
    const std::uint64_t size = lines::output_size(sorted);
    block_storer storer;
    begin_storing(storer, runs.storage, runs.stored, &runs.blocks, runs.head_bytes, runs.packed, runs.format);
    const bool written = lines::write_lines(sorted, runs.storage, true, runs.end, &runs.starts, &storer.sink);
    // Storing is ended, and stored brought up to date, before either result is looked at, so this
    // happens after a failed write too.
    const bool entered = end_storing(storer);
    runs.stored = storer.stored_end.load();
    if (!written) {
        runs.write_error = platform::first_write_error(runs.storage);
        // Lack of memory for the starts or blocks takes precedence over a write error.
        return runs.starts.short_of_room || !entered ? run_write_result::memory_failed : run_write_result::write_failed;
    }
    // add_run is evaluated last, so a run whose starts or blocks are incomplete is never listed.
    if (runs.starts.short_of_room || !entered || !add_run(runs, runs.end, size)) return run_write_result::memory_failed;
    runs.end += size;
    return run_write_result::written;
}

// The range must lie within the list; held runs count at their full written size, and a count of
// zero gives 0.
std::uint64_t bytes_of_runs(const run_set& runs, std::size_t first, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t r = first; r < first + count; ++r) total += runs.list[r].size;
    return total;
}

}  // namespace external
