#include "external/budget.h"

#include <algorithm>

#include "lines/block_writer.h"
#include "lines/line_store.h"
#include "order/sort_engine.h"
#include "platform/workers.h"

namespace external {

namespace {

// A budget too small even for the working memory still sorts, in chunks of a quarter of it: the
// engine's and the writer's memory shrink with a small chunk's table (the engine's most with it,
// 18 bytes a line), so the rest covers them. The merge's blocks are all it takes, and it plans
// with half such a budget, the other half being the helpers' stacks it cannot give back.
constexpr std::uint64_t small_budget_chunk_share = 4;
constexpr std::uint64_t small_budget_merge_share = 2;

// Runs merged at once at most: beyond this a loser tree's depth, not memory, slows the merge.
constexpr std::uint64_t most_fan_in = 512;

std::uint64_t stacks(unsigned threads) { return platform::helper_stack_bytes * (threads > 0 ? threads - 1 : 0); }

}  // namespace

std::uint64_t memory_budget(std::uint64_t room_left, bool setting_given, std::uint64_t setting) {
    return setting_given ? setting : room_left;
}

// Each part at the most its owner takes, counted whole: an address-space limit counts every mapped
// byte, touched or not.
std::uint64_t working_memory(unsigned threads) {
    const std::uint64_t per_thread = order::engine_bytes_per_thread + lines::output_block_bytes;
    return order::engine_base_bytes + per_thread * threads + stacks(threads);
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

merge_plan plan_merge(std::uint64_t budget, unsigned threads, std::uint64_t runs) {
    if (threads == 0) threads = 1;
    // The chunk and the engine are gone by now; the helpers' stacks are not.
    const std::uint64_t held = stacks(threads);
    std::uint64_t room = budget > held ? budget - held : 0;
    if (room < budget / small_budget_merge_share) room = budget / small_budget_merge_share;
    merge_plan plan;
    // Two runs and the output per worker at the least size, or fewer workers.
    plan.threads = threads;
    while (plan.threads > 1 && room / plan.threads < 3 * least_block_bytes) --plan.threads;
    const std::uint64_t per_worker = room / plan.threads;
    plan.output_bytes = std::clamp(per_worker / 4, least_block_bytes, lines::output_block_bytes);
    const std::uint64_t reading = per_worker > plan.output_bytes ? per_worker - plan.output_bytes : 0;
    plan.fan_in = std::clamp(reading / least_block_bytes, std::uint64_t{2}, most_fan_in);
    const std::uint64_t merged = std::clamp(runs, std::uint64_t{2}, plan.fan_in);
    plan.block_bytes = std::clamp(reading / merged, least_block_bytes, most_block_bytes);
    return plan;
}

std::uint64_t peak_run_bytes(std::uint64_t total, std::uint64_t run_bytes, std::uint64_t budget, unsigned threads) {
    if (run_bytes == 0 || total <= run_bytes) return total;
    std::uint64_t runs = (total + run_bytes - 1) / run_bytes;
    const std::uint64_t fan_in = std::max<std::uint64_t>(plan_merge(budget, threads, runs).fan_in, 2);
    std::uint64_t group_bytes = run_bytes;
    std::uint64_t peak = total;
    while (runs > fan_in) {
        group_bytes = group_bytes > total / fan_in ? total : group_bytes * fan_in;
        peak = std::max(peak, total + std::min(total, group_bytes));
        runs = (runs + fan_in - 1) / fan_in;
    }
    return peak;
}

}  // namespace external
