#include "external/budget.h"

#include <algorithm>

#include "external/run_reading.h"
#include "lines/block_writer.h"
#include "lines/line_store.h"
#include "order/sort_engine.h"
#include "platform/read_ahead.h"
#include "platform/workers.h"

namespace external {

namespace {

// A budget too small even for the working memory still sorts, in chunks of a quarter of it: the
// engine's and the writer's memory shrink with a small chunk's table (the engine's most with it,
// 18 bytes a line), so the rest covers them. The merge's blocks are all it takes; it leaves at
// least this share of any budget to what it cannot give back or size ahead.
constexpr std::uint64_t small_budget_chunk_share = 4;
constexpr std::uint64_t small_budget_merge_share = 4;

// Every helper's stack is mapped whole, and an address-space limit counts it so: at most this
// share of the budget goes to them.
constexpr std::uint64_t stack_budget_share = 2;

// Runs merged at once at most: beyond this a loser tree's depth, not memory, slows the merge.
constexpr std::uint64_t most_fan_in = 512;

std::uint64_t stacks(unsigned threads) { return platform::helper_stack_bytes * (threads > 0 ? threads - 1 : 0); }

// What a merge on `threads` threads may spend on blocks. The chunk and the engine are gone by
// then; the helpers' stacks are not, and the runs' lists, the allocator's rounding and whatever
// the output holds take a share besides.
std::uint64_t merge_room(std::uint64_t budget, unsigned threads) {
    const std::uint64_t held = stacks(threads) + budget / small_budget_merge_share;
    const std::uint64_t room = budget > held ? budget - held : 0;
    return std::max(room, budget / small_budget_merge_share);
}

}  // namespace

std::uint64_t memory_budget(std::uint64_t room_left, bool setting_given, std::uint64_t setting) {
    return setting_given ? setting : room_left;
}

// Each part at the most its owner takes, counted whole: an address-space limit counts every mapped
// byte, touched or not. The thread reading the next chunk ahead has a stack of its own too.
std::uint64_t working_memory(unsigned threads) {
    // The writer's block, and what packing a run's blocks takes beside it.
    const std::uint64_t per_thread = order::engine_bytes_per_thread + lines::output_block_bytes + packing_scratch_bytes();
    return order::engine_base_bytes + per_thread * threads + stacks(threads) + platform::read_ahead_stack_bytes;
}

std::uint64_t in_memory_need(std::uint64_t size, std::uint64_t lines, bool has_nul, unsigned threads) {
    const std::uint64_t map = has_nul ? lines::nul_map_bytes(size) : 0;
    const std::uint64_t need = lines::text_buffer_bytes(size) + map + working_memory(threads);
    // Only a table larger than any memory can overflow this sum; it never fits.
    if (lines > (UINT64_MAX - need) / 8) return UINT64_MAX;
    return need + lines * 8;
}

std::uint64_t chunk_bytes(std::uint64_t budget, unsigned threads) {
    const std::uint64_t working = working_memory(threads);
    std::uint64_t bytes = budget > working ? budget - working : 0;
    if (bytes < budget / small_budget_chunk_share) bytes = budget / small_budget_chunk_share;
    return bytes < least_chunk_bytes ? least_chunk_bytes : bytes;
}

std::uint64_t least_run_bytes(bool packed) { return least_cursor_bytes(packed); }

namespace {

// The plan on `threads` workers, each with `per_run` bytes at least for a run's block.
merge_plan plan_on(std::uint64_t budget, unsigned threads, std::uint64_t runs, std::uint64_t per_run, bool packed) {
    merge_plan plan;
    plan.threads = threads;
    std::uint64_t per_worker = merge_room(budget, plan.threads) / plan.threads;
    // A merge into a packed run packs beside its output block.
    if (packed) per_worker -= std::min(per_worker, packing_scratch_bytes());
    // The output's block from what two runs leave.
    const std::uint64_t after_two = per_worker > 2 * per_run ? per_worker - 2 * per_run : 0;
    plan.output_bytes = std::clamp(std::min(per_worker / 4, after_two), least_block_bytes, lines::output_block_bytes);
    const std::uint64_t reading = per_worker > plan.output_bytes ? per_worker - plan.output_bytes : 0;
    plan.fan_in = std::clamp(reading / per_run, std::uint64_t{2}, most_fan_in);
    const std::uint64_t merged = std::clamp(runs, std::uint64_t{2}, plan.fan_in);
    plan.block_bytes = std::clamp(reading / merged, least_run_bytes(packed), std::max(most_block_bytes, least_run_bytes(packed)));
    return plan;
}

}  // namespace

double merge_cost(const merge_plan& plan, std::uint64_t runs) {
    const double threads = plan.threads > 0 ? plan.threads : 1;
    return static_cast<double>(merges_for(runs, plan.fan_in)) * (1.0 / threads + merge_serial_share);
}

std::uint64_t merges_for(std::uint64_t runs, std::uint64_t fan_in) {
    std::uint64_t merges = 1;
    if (fan_in < 2) fan_in = 2;
    for (std::uint64_t left = runs; left > fan_in; left = (left + fan_in - 1) / fan_in) ++merges;
    return merges;
}

merge_plan plan_merge(std::uint64_t budget, unsigned threads, std::uint64_t runs, std::uint64_t longest_line,
                      bool packed) {
    if (threads == 0) threads = 1;
    // A run's block grows to twice a line it cannot hold whole, so a long line is what one run's
    // reading costs.
    std::uint64_t per_run = std::max(least_block_bytes, longest_line > UINT64_MAX / 4 ? UINT64_MAX / 2 : 2 * longest_line);
    per_run = std::max(per_run, least_run_bytes(packed));
    // Two runs and the output per worker at the least size, or fewer workers; the caller lets the
    // others go (platform::keep_threads), so only the kept helpers' stacks count.
    const std::uint64_t packing = packed ? packing_scratch_bytes() : 0;
    unsigned most = threads;
    while (most > 1 && merge_room(budget, most) / most < 2 * per_run + least_block_bytes + packing) --most;
    // Each merge pass reads and writes every run once, shared among the workers: fewer workers
    // with a wider fan-in win where they save passes, as a small budget's runs need many.
    merge_plan best = plan_on(budget, most, runs, per_run, packed);
    for (unsigned t = most - 1; t >= 1 && merges_for(runs, best.fan_in) > 1; --t) {
        const merge_plan plan = plan_on(budget, t, runs, per_run, packed);
        if (merge_cost(plan, runs) < merge_cost(best, runs)) best = plan;
    }
    return best;
}

unsigned threads_for_budget(std::uint64_t budget, unsigned cpus) {
    const std::uint64_t helpers = budget / (stack_budget_share * platform::helper_stack_bytes);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(helpers + 1, 1, cpus < 1 ? 1 : cpus));
}

bool packing_pays(const packing_facts& facts) {
    if (!facts.room_as_they_are || facts.run_bytes > facts.memory_room / runs_in_memory_share) return true;
    if (facts.output_bytes > facts.writeback_bytes || facts.run_bytes > facts.writeback_bytes - facts.output_bytes) {
        return true;
    }
    if (facts.run_bytes / scarce_budget_ratio <= facts.budget) return false;
    const std::uint64_t first = std::max<std::uint64_t>(facts.first_run_bytes, 1);
    const std::uint64_t runs = std::max<std::uint64_t>(facts.run_bytes / first + (facts.run_bytes % first != 0), 1);
    const merge_plan packed = plan_merge(facts.budget, facts.threads, runs, 0, true);
    const merge_plan as_they_are = plan_merge(facts.budget, facts.threads, runs, 0, false);
    return merge_cost(packed, runs) <= merge_cost(as_they_are, runs);
}

std::uint64_t packed_room(std::uint64_t bytes, double share) {
    const double kept = std::min(1.0, std::max(share, 0.0) + packed_share_margin);
    const double room = kept * static_cast<double>(bytes);
    return room >= static_cast<double>(bytes) ? bytes : static_cast<std::uint64_t>(room);
}

}  // namespace external
