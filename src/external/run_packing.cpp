/*
 * Samples the first chunk's packed share, then gathers memory, writeback and folder figures for
 * packing_pays only if that share is low enough.
 */
#include "external/run_packing.h"

#include "external/budget.h"
#include "external/run_blocks.h"
#include "external/runs.h"
#include "platform/dirty_pages.h"
#include "platform/memory_limits.h"

namespace external {

packing_choice choose_packing(const lines::line_store& first, std::uint64_t run_bytes, std::uint64_t total,
                              std::uint64_t output_bytes, std::uint64_t budget, unsigned threads,
                              const temporary_folder& folder) {
    packing_choice choice;
    choice.share = sampled_packed_share(first);
    // Returns with packed still false but the share filled in, before the platform and folder are
    // asked anything.
    if (choice.share >= packing_pays_below) return choice;
    packing_facts facts;
    // run_bytes here takes all the runs' total; the parameter of that name goes into
    // first_run_bytes.
    facts.run_bytes = total;
    facts.first_run_bytes = run_bytes;
    facts.budget = budget;
    facts.threads = threads;
    facts.memory_room = platform::memory_room_left().bytes;
    facts.output_bytes = output_bytes;
    facts.writeback_bytes = platform::background_writeback_bytes(facts.memory_room);
    facts.room_as_they_are = has_room(folder, total);
    choice.packed = packing_pays(facts);
    return choice;
}

}  // namespace external
