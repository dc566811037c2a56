// The external sort's arithmetic and its choice of folder, on their own: the plans must leave
// every run possible (at least two runs a merge, one thread, blocks of the least size) whatever
// the budget, never overflow, and keep to the budget where it is large enough to be kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "external/budget.h"
#include "external/temporary_storage.h"
#include "lines/block_writer.h"
#include "test_support.h"

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t kib = std::uint64_t{1} << 10;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// The user's number wins both ways; without one, the room is the budget.
TEST(ExternalBudget, TheSettingIsTheBudgetWhenGiven) {
    EXPECT_EQ(external::memory_budget(8 * gib, true, 512 * mib), 512 * mib);
    EXPECT_EQ(external::memory_budget(8 * gib, true, 64 * gib), 64 * gib);
    EXPECT_EQ(external::memory_budget(0, true, 64 * mib), 64 * mib);
    EXPECT_EQ(external::memory_budget(UINT64_MAX, true, 1), 1u);
    EXPECT_EQ(external::memory_budget(8 * gib, false, 512 * mib), 8 * gib);
    EXPECT_EQ(external::memory_budget(8 * gib, false, 64 * gib), 8 * gib);
}

TEST(ExternalBudget, AnImpossibleTableNeverFits) {
    EXPECT_EQ(external::in_memory_need(gib, UINT64_MAX / 4, false, 15), UINT64_MAX);
    const std::uint64_t need = external::in_memory_need(gib, 20 * mib, false, 15);
    EXPECT_GT(need, gib + 160 * mib);
    EXPECT_GT(external::in_memory_need(gib, 20 * mib, true, 15), need);
}

TEST(ExternalBudget, ChunksTakeWhatTheWorkingMemoryLeavesAndNeverLessThanTheLeast) {
    for (unsigned threads : {1u, 2u, 15u, 256u}) {
        SCOPED_TRACE(threads);
        const std::uint64_t working = external::working_memory(threads);
        EXPECT_EQ(external::chunk_bytes(working + gib, threads), gib);
        EXPECT_EQ(external::chunk_bytes(working / 2, threads), working / 8);
        EXPECT_EQ(external::chunk_bytes(1, threads), external::least_chunk_bytes);
        EXPECT_EQ(external::chunk_bytes(0, threads), external::least_chunk_bytes);
    }
}

TEST(ExternalBudget, EveryMergePlanCanRunAndLargeBudgetsAreKept) {
    for (std::uint64_t budget : {std::uint64_t{0}, 256 * kib, mib, 64 * mib, gib, 64 * gib, UINT64_MAX}) {
        for (unsigned threads : {1u, 2u, 15u, 256u}) {
            for (std::uint64_t runs : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{100}, std::uint64_t{1} << 40}) {
                SCOPED_TRACE(testing::Message() << budget << " bytes, " << threads << " threads, " << runs << " runs");
                const external::merge_plan plan = external::plan_merge(budget, threads, runs);
                ASSERT_GE(plan.threads, 1u);
                ASSERT_LE(plan.threads, threads);
                ASSERT_GE(plan.fan_in, 2u);
                ASSERT_GE(plan.block_bytes, external::least_block_bytes);
                ASSERT_LE(plan.block_bytes, external::most_block_bytes);
                ASSERT_GE(plan.output_bytes, external::least_block_bytes);
                ASSERT_LE(plan.output_bytes, lines::output_block_bytes);
                if (budget >= gib) {
                    const std::uint64_t merged = runs < plan.fan_in ? runs : plan.fan_in;
                    EXPECT_LE(plan.threads * (merged * plan.block_bytes + plan.output_bytes), budget);
                }
            }
        }
    }
    // A budget that holds many blocks merges many runs at once on every thread.
    const external::merge_plan roomy = external::plan_merge(gib, 15, 8);
    EXPECT_EQ(roomy.threads, 15u);
    EXPECT_GE(roomy.fan_in, 256u);
}

// Where a pass costs more than the threads it runs on save, fewer threads with a wider fan-in
// merge a small budget's many runs in fewer passes.
TEST(ExternalBudget, AMergePlanTradesThreadsForPassesWhereThatPays) {
    EXPECT_EQ(external::merges_for(1, 2), 1u);
    EXPECT_EQ(external::merges_for(16, 16), 1u);
    EXPECT_EQ(external::merges_for(17, 16), 2u);
    EXPECT_EQ(external::merges_for(80, 2), 7u);  // 40, 20, 10, 5, 3, 2, then the last
    for (std::uint64_t budget : {mib, 10 * mib, 50 * mib, 512 * mib}) {
        for (bool packed : {false, true}) {
            for (std::uint64_t runs : {std::uint64_t{10}, std::uint64_t{80}, std::uint64_t{1000}}) {
                SCOPED_TRACE(testing::Message() << budget << " bytes, " << runs << " runs, packed " << packed);
                const external::merge_plan chosen = external::plan_merge(budget, 15, runs, 0, packed);
                // No thread count does better.
                for (unsigned threads = 1; threads <= 15; ++threads) {
                    const external::merge_plan other = external::plan_merge(budget, threads, runs, 0, packed);
                    EXPECT_LE(external::merge_cost(chosen, runs), external::merge_cost(other, runs)) << threads;
                }
            }
        }
    }
}

// Runs are packed only where that pays: past what the page cache would hold, past what the kernel
// holds before writing it out (with the output), past the folder's room, or far past the budget
// where the packed runs' larger blocks cost the merges no pass.
TEST(ExternalBudget, RunsArePackedOnlyWhereThePageCacheWouldNotHoldThem) {
    struct pack_case {
        const char* what;
        std::uint64_t run_bytes, first_run_bytes, budget, memory_room;
        bool room_as_they_are, packed;
    };
    const pack_case cases[] = {
        {"in memory many times over", gib, 64 * mib, 512 * mib, 16 * gib, true, false},
        {"more than half the memory left", gib, 64 * mib, 512 * mib, 1536 * mib, true, true},
        {"past the writeback threshold with the output", 2 * gib, 128 * mib, 512 * mib, 16 * gib, true, true},
        {"within it with the output", 1536 * mib, 96 * mib, 512 * mib, 16 * gib, true, false},
        {"no room in the folder as they are", gib, 64 * mib, 512 * mib, 16 * gib, false, true},
        {"four times a small budget", 20 * mib, 1280 * kib, 5 * mib, 16 * gib, true, false},
        {"ten times a small budget, a pass more packed", 50 * mib, 1280 * kib, 5 * mib, 16 * gib, true, false},
        {"twenty times a tiny budget, a pass more packed", 20 * mib, 256 * kib, mib, 16 * gib, true, false},
        {"many times the least budget, no pass more", 3 * mib, 64 * kib, 256 * kib, 16 * gib, true, true},
        {"nothing", 0, 0, 0, 0, true, false},
    };
    for (const pack_case& c : cases) {
        SCOPED_TRACE(c.what);
        external::packing_facts facts;
        facts.run_bytes = c.run_bytes;
        facts.first_run_bytes = c.first_run_bytes;
        facts.budget = c.budget;
        facts.threads = 15;
        facts.memory_room = c.memory_room;
        facts.room_as_they_are = c.room_as_they_are;
        facts.output_bytes = c.run_bytes;
        facts.writeback_bytes = 3 * gib;
        EXPECT_EQ(external::packing_pays(facts), c.packed);
    }
}

class ExternalFolder : public testing_support::folder_test {};

TEST_F(ExternalFolder, TmpdirFirstElseTheOutputsRealFolder) {
    ASSERT_EQ(mkdir(path("data").c_str(), 0755), 0);
    ASSERT_EQ(symlink("data/sorted.txt", path("link").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(folder.c_str(), real), nullptr);
    const std::string here = real;
    const std::string too_long(platform::longest_path, 'd');
    struct folder_case {
        const char* tmpdir;
        std::string output;
        bool has_output;
        external::folder_choice choice;
        std::string expected;
    };
    const folder_case cases[] = {
        {"/scratch/tmp", "out.txt", true, external::folder_choice::chosen, "/scratch/tmp"},
        {"", path("data/out.txt"), true, external::folder_choice::chosen, here + "/data"},
        {nullptr, path("out.txt"), true, external::folder_choice::chosen, here},
        {nullptr, path("link"), true, external::folder_choice::chosen, here + "/data"},
        {nullptr, "/dev/null", true, external::folder_choice::chosen, "."},
        {nullptr, path("missing/out.txt"), true, external::folder_choice::output_unusable, ""},
        {nullptr, path("data/"), true, external::folder_choice::output_unusable, ""},
        {nullptr, "", false, external::folder_choice::output_unusable, ""},
        {too_long.c_str(), "out.txt", true, external::folder_choice::too_long, ""},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.has_output ? c.output : "(no output)");
        external::temporary_folder chosen;
        std::vector<std::string> given;
        if (c.tmpdir != nullptr && c.tmpdir[0] != '\0') given.emplace_back(c.tmpdir);
        ASSERT_EQ(external::choose_folder(given, c.has_output ? c.output.c_str() : nullptr, &chosen), c.choice);
        if (c.choice == external::folder_choice::chosen) {
            EXPECT_EQ(chosen.paths, std::vector<std::string>{c.expected});
            EXPECT_EQ(chosen.named, c.expected);
        }
    }
}

}  // namespace
