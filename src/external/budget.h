// The memory budget of a run and how it is shared out: whether a file is sorted in memory, how
// large a chunk of the external sort may be, and how many runs one merge takes at once and with
// how many threads. Pure arithmetic on sizes: no I/O, no allocation. Every plan leaves the work
// possible: below the least useful sizes it takes those, and only then exceeds the budget.
#pragma once

#include <cstdint>

namespace external {

// The budget: the user's setting when one is given, even above the room left, since the user may
// know what the limits do not show (memory soon freed, swap worth using) and a number set is taken
// at its word; otherwise the room left under every memory limit.
std::uint64_t memory_budget(std::uint64_t room_left, bool setting_given, std::uint64_t setting);

// Memory a run takes besides its text and its line table, whatever the input: the sort engine's
// working memory, the writer's blocks (and what packing a run takes), and the helper threads' stacks,
// for `threads` threads.
std::uint64_t working_memory(unsigned threads);

// What the in-memory path needs for a file of `size` bytes and `lines` lines: the text in whole
// words and a spare byte, the line table, the content-NUL map when the text holds NULs, and the
// working memory.
std::uint64_t in_memory_need(std::uint64_t size, std::uint64_t lines, bool has_nul, unsigned threads);

// The bytes of one chunk of the external sort (text, line table and NUL map together): the
// budget less the working memory, or a quarter of a budget too small for that, but never below
// least_chunk_bytes.
std::uint64_t chunk_bytes(std::uint64_t budget, unsigned threads);
inline constexpr std::uint64_t least_chunk_bytes = std::uint64_t{16} << 10;

struct merge_plan {
    unsigned threads = 1;            // workers that merge, each its own slices
    std::uint64_t fan_in = 2;        // most runs merged at once; more take further passes
    std::uint64_t block_bytes = 0;   // each worker's read block per run
    std::uint64_t output_bytes = 0;  // each worker's output block
};

// Shares the budget among `threads` workers merging `runs` runs whose lines are at most
// `longest_line` bytes long: each worker holds a block per run, grown where it must to hold a
// whole line, and one for its output. Blocks are as large as the budget allows up to
// most_block_bytes and lines::output_block_bytes; where the budget is short the fan-in drops (at
// least 2) and then the threads (at least 1). A run's block holds at least two of its blocks,
// and a packed run's one stored as well (least_run_bytes).
merge_plan plan_merge(std::uint64_t budget, unsigned threads, std::uint64_t runs, std::uint64_t longest_line = 0,
                      bool packed = false);
std::uint64_t least_run_bytes(bool packed);

// The threads a run with `budget` bytes takes on `cpus` processors: each helper's stack is paid
// for from the budget, so a small one sorts with fewer (at least the caller's own thread).
unsigned threads_for_budget(std::uint64_t budget, unsigned cpus);
inline constexpr std::uint64_t least_block_bytes = std::uint64_t{16} << 10;
inline constexpr std::uint64_t most_block_bytes = std::uint64_t{1} << 20;

// Whether runs that pack well are worth packing: while they stay in the page cache, reading them
// back costs a copy, and packing and unpacking them cost several. So they are packed only where
// they would take more than a share of the memory left, or would have the kernel write them out
// with the output while they are written (past its background writeback threshold: freeing them
// then waits on the disk too), or more than the folder has room for as they are, or many times
// the budget (a budget that small says memory is short, the page
// cache's included) where packing makes the merges no dearer (merge_cost): a packed run's blocks
// take more of the budget, so the merges take fewer runs at once.
struct packing_facts {
    std::uint64_t run_bytes = 0;        // all the runs, as they are
    std::uint64_t first_run_bytes = 0;  // the first of them, by which their number is judged
    std::uint64_t budget = 0;
    unsigned threads = 1;
    std::uint64_t memory_room = 0;      // the memory left
    std::uint64_t output_bytes = 0;     // the output, written beside them
    std::uint64_t writeback_bytes = UINT64_MAX;  // written data the kernel holds before writing it out
    bool room_as_they_are = true;       // the folder has room for the runs as they are
};
bool packing_pays(const packing_facts& facts);
inline constexpr std::uint64_t runs_in_memory_share = 2;
inline constexpr std::uint64_t scarce_budget_ratio = 8;

// The merges that `runs` runs take `fan_in` at a time, the last (the output's) included.
std::uint64_t merges_for(std::uint64_t runs, std::uint64_t fan_in);

// What merging `runs` runs by `plan` costs, in passes over the runs of one thread: each pass
// shared among the plan's threads, but for a share that more threads do not shorten (the
// reads, the writes, the memory they all go through).
double merge_cost(const merge_plan& plan, std::uint64_t runs);
inline constexpr double merge_serial_share = 0.25;

// The room runs of `bytes` take packed, `share` being the share a sample of them packed to: the
// sample's share with a margin for later chunks that pack less well, never more than the bytes
// themselves (a block that does not shrink is stored as it is).
std::uint64_t packed_room(std::uint64_t bytes, double share);
inline constexpr double packed_share_margin = 0.15;

}  // namespace external
