// The shared k-way merge over plain sequences in memory: cut into slices at sampled splitters and
// each slice merged on its own, the slices laid end to end must be the stable sort of all the
// elements (equal keys in sequence order, each element once), under both rules for equal keys at
// a slice bound; in_one_slice must keep every key within one slice, and in_sequence_order must
// share out even a single key. Then a run merge of one run of a single key, which must be cut
// into slices of its lines like any other run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "external/merge.h"
#include "external/merge_split.h"
#include "external/runs.h"
#include "order/multiway_merge.h"
#include "order/rules.h"
#include "platform/platform.h"
#include "platform/temporary_files.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using sequence_list = std::vector<std::vector<int>>;

int three_way(int a, int b) { return (a > b) - (a < b); }

struct element {
    int key = 0;
    std::size_t sequence = 0;
    std::uint64_t position = 0;
    bool operator==(const element&) const = default;
};

// The sequences of one slice, sequence s from at[s] to to[s].
struct int_sequences {
    const sequence_list* keys;
    std::uint64_t* at;
    const std::uint64_t* to;
    bool done(std::size_t s) const { return at[s] == to[s]; }
    int compare(std::size_t a, std::size_t b) const { return three_way((*keys)[a][at[a]], (*keys)[b][at[b]]); }
};

struct int_sample {
    int key = 0;
    order::sequence_place place;
};

struct int_source {
    using sample = int_sample;
    const sequence_list* keys;
    order::equal_keys rule;
    std::size_t failing_sequence = SIZE_MAX;  // a search that cannot tell, for the error path
    int compare_samples(const sample& a, const sample& b) const { return three_way(a.key, b.key); }
    bool find_bound(const sample& splitter, std::size_t s, unsigned, std::uint64_t* found) const {
        if (s == failing_sequence) return false;
        const std::vector<int>& sequence = (*keys)[s];
        return order::first_not_before(
            0, sequence.size(),
            [&](std::uint64_t i, bool* before) {
                *before = order::goes_before_splitter(three_way(sequence[i], splitter.key), {s, i}, splitter.place, rule);
                return true;
            },
            found);
    }
};

// Every element in the stable order: sequence by sequence, then sorted by key alone, stably.
std::vector<element> stable_sorted(const sequence_list& keys) {
    std::vector<element> all;
    for (std::size_t s = 0; s < keys.size(); ++s) {
        for (std::uint64_t i = 0; i < keys[s].size(); ++i) all.push_back({keys[s][i], s, i});
    }
    std::stable_sort(all.begin(), all.end(), [](const element& a, const element& b) { return a.key < b.key; });
    return all;
}

// Cuts the sequences into `slices` at splitters sampled every `sample_step`-th element of each,
// merges each slice on its own, and gives the slices' elements.
std::vector<std::vector<element>> cut_and_merge(const sequence_list& keys, std::size_t slices, std::size_t sample_step,
                                                order::equal_keys rule, unsigned threads) {
    const std::size_t count = keys.size();
    std::vector<int_sample> samples;
    for (std::size_t s = 0; s < count; ++s) {
        for (std::uint64_t i = sample_step / 2; i < keys[s].size(); i += sample_step) {
            samples.push_back({keys[s][i], {s, i}});
        }
    }
    // The rows between the first and the last are the search's to fill: they start as nonsense.
    std::vector<std::uint64_t> bounds((slices + 1) * count, 12345);
    for (std::size_t s = 0; s < count; ++s) {
        bounds[s] = 0;
        bounds[slices * count + s] = keys[s].size();
    }
    testing_support::test_workers workers(threads);
    int_source source{&keys, rule};
    EXPECT_TRUE(order::cut_at_splitters(source, samples.data(), samples.size(), slices, count, bounds.data(),
                                        workers.pool, threads));
    std::vector<std::vector<element>> merged(slices);
    for (std::size_t slice = 0; slice < slices; ++slice) {
        std::vector<std::uint64_t> at(bounds.begin() + static_cast<std::ptrdiff_t>(slice * count),
                                      bounds.begin() + static_cast<std::ptrdiff_t>((slice + 1) * count));
        const std::uint64_t* to = bounds.data() + (slice + 1) * count;
        const int_sequences sequences{&keys, at.data(), to};
        std::vector<std::size_t> losers(count);
        EXPECT_TRUE(order::merge_sequences(sequences, count, losers.data(), [&](std::size_t s) {
            merged[slice].push_back({keys[s][at[s]], s, at[s]});
            ++at[s];
            return true;
        }));
    }
    return merged;
}

std::vector<int> sorted_keys(std::size_t length, int distinct, std::mt19937& random) {
    std::vector<int> keys(length);
    for (int& key : keys) key = static_cast<int>(random() % static_cast<unsigned>(distinct));
    std::sort(keys.begin(), keys.end());
    return keys;
}

struct merge_case {
    const char* name;
    sequence_list sequences;
};

std::vector<merge_case> merge_cases() {
    std::mt19937 random(7);
    std::vector<merge_case> cases;
    for (std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
        sequence_list keys;
        for (std::size_t s = 0; s < count; ++s) keys.push_back(sorted_keys(40 + random() % 400, 1000, random));
        cases.push_back({"random keys", keys});
    }
    cases.push_back({"some sequences empty", {{}, sorted_keys(300, 50, random), {}, {}, sorted_keys(500, 50, random), {}}});
    cases.push_back({"every sequence empty", {{}, {}, {}}});
    cases.push_back({"too few elements to sample", {{4, 5}, {1}, {}, {0, 2, 3}}});
    cases.push_back({"all keys equal across sequences", sequence_list(5, std::vector<int>(300, 7))});
    // Most elements share one key, with a few distinct keys around it: the splitters fall on it.
    sequence_list crowded;
    for (std::size_t s = 0; s < 4; ++s) {
        std::vector<int> keys = sorted_keys(50, 100, random);
        keys.insert(keys.end(), 600, 50);
        std::sort(keys.begin(), keys.end());
        crowded.push_back(keys);
    }
    cases.push_back({"slices cut where many keys are equal", crowded});
    cases.push_back({"one sequence holds everything", {{}, {}, sorted_keys(3000, 200, random), {}}});
    cases.push_back({"one sequence of a single key", {std::vector<int>(2000, 3)}});
    return cases;
}

TEST(MultiwayMerge, SlicesMergedOnTheirOwnGiveTheStableOrderUnderBothRules) {
    for (const merge_case& test : merge_cases()) {
        const std::vector<element> expected = stable_sorted(test.sequences);
        for (order::equal_keys rule : {order::equal_keys::in_sequence_order, order::equal_keys::in_one_slice}) {
            for (std::size_t slices : {std::size_t{1}, std::size_t{5}, std::size_t{16}}) {
                const bool keyed = rule == order::equal_keys::in_one_slice;
                SCOPED_TRACE(testing::Message() << test.name << ", " << test.sequences.size() << " sequences, "
                                                << slices << " slices, " << (keyed ? "in one slice" : "in sequence order"));
                const auto merged = cut_and_merge(test.sequences, slices, 7, rule, 3);
                std::vector<element> whole;
                for (const auto& slice : merged) whole.insert(whole.end(), slice.begin(), slice.end());
                ASSERT_EQ(whole, expected);
                if (keyed) {
                    // A key's elements all lie in the slice of its first.
                    for (std::size_t slice = 0; slice + 1 < merged.size(); ++slice) {
                        if (merged[slice].empty()) continue;
                        for (std::size_t later = slice + 1; later < merged.size(); ++later) {
                            for (const element& e : merged[later]) EXPECT_NE(e.key, merged[slice].back().key);
                        }
                    }
                } else if (expected.size() >= 1000) {
                    // The splitters are points of the merge's own order: no slice takes much more
                    // than its share, however many keys are equal.
                    for (const auto& slice : merged) EXPECT_LE(slice.size(), 2 * expected.size() / slices + 7);
                }
            }
        }
    }
}

TEST(MultiwayMerge, ASearchThatCannotTellEndsTheCut) {
    const sequence_list keys = {{1, 2, 3, 4}, {2, 3, 4, 5}, {0, 9}};
    std::vector<int_sample> samples = {{2, {0, 1}}, {4, {1, 2}}, {3, {0, 2}}};
    std::vector<std::uint64_t> bounds(4 * keys.size());
    testing_support::test_workers workers(2);
    int_source source{&keys, order::equal_keys::in_sequence_order, 1};
    EXPECT_FALSE(order::cut_at_splitters(source, samples.data(), samples.size(), 3, keys.size(), bounds.data(),
                                         workers.pool, 2));
}

TEST(MultiwayMerge, ATakeThatFailsStopsTheMerge) {
    const sequence_list keys = {{1, 4, 6}, {2, 3, 5}};
    std::uint64_t at[2] = {0, 0};
    const std::uint64_t to[2] = {3, 3};
    std::size_t losers[2];
    std::vector<int> taken;
    EXPECT_FALSE(order::merge_sequences(int_sequences{&keys, at, to}, 2, losers, [&](std::size_t s) {
        taken.push_back(keys[s][at[s]++]);
        return taken.size() < 4;
    }));
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4}));
}

// One run written to storage with its line starts logged, as the chunked sort writes it.
class SingleKeyRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing_support::make_temporary_folder();
        ASSERT_FALSE(folder.empty());
        temporary.paths = {folder};
        runs.head_bytes = external::line_head_bytes(0);
        ASSERT_TRUE(external::create_storage(temporary, &runs.storage));
    }
    void TearDown() override {
        external::release_runs(runs);
        testing_support::remove_tree(folder);
    }
    // Written as the chunked path writes its runs: the lines in the order given.
    void write_run(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\r\n";
        testing_support::write_file(folder + "/run", text);
        testing_support::test_workers workers(2);
        lines::line_store store;
        store.workers = &workers.pool;
        ASSERT_TRUE(testing_support::load_whole_file(folder + "/run", store));
        ASSERT_EQ(external::write_run(runs, temporary, store), external::run_write_result::written);
        lines::release_line_store(store);
    }
    std::string folder;
    external::temporary_folder temporary;
    external::run_set runs;
};

TEST_F(SingleKeyRunTest, ARunOfOneKeyIsSharedOutAmongTheSlices) {
    // Equal under the rule that folds case, different in their bytes: the merge must keep them as
    // the run has them.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 200000; ++i) lines.push_back(i % 2 == 0 ? "Same key" : "same KEY");
    write_run(lines);
    order::line_order by;
    by.sort_flags = order::SORT_IGNORE_CASE;
    testing_support::test_workers workers(4);
    external::slice_bounds bounds;
    ASSERT_EQ(external::split_runs(runs, 0, 1, by, 8, workers.pool, 4, &bounds), external::read_status::ok);
    std::uint64_t largest = 0;
    for (std::size_t s = 0; s < bounds.slices; ++s) largest = std::max(largest, bounds.at[s + 1] - bounds.at[s]);
    const std::uint64_t total = runs.list[0].size;
    EXPECT_LE(largest, total / 2) << "of " << total << " bytes in " << bounds.slices << " slices";
    external::release_bounds(bounds);

    const std::string name = folder + "/merged";
    platform::file output;
    ASSERT_TRUE(platform::open_for_rewrite(name.c_str(), &output));
    const external::merge_plan plan = external::plan_merge(std::uint64_t{64} << 20, 4, runs.count,
                                                           external::longest_line_bound(runs), false);
    EXPECT_EQ(external::merge_runs(runs, 0, 1, external::merge_target{output, 0, true, nullptr}, by, plan, workers.pool,
                                   nullptr),
              external::merge_result::ok);
    EXPECT_TRUE(platform::close_file(output));
    std::string expected;
    for (const std::string& line : lines) expected += line + "\r\n";
    EXPECT_EQ(testing_support::read_file(name), expected);
}

}  // namespace
