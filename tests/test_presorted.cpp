// The presorted check: it must say "in order" only for a table that is, and its reverse only for
// a table whose reverse is, including when the one pair that spoils it lies at a chunk border or
// at the very end, where a parallel check is most likely to miss it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "order/presorted.h"
#include "order/rules.h"
#include "test_support.h"

namespace {

struct table_fixture {
    std::vector<std::string> lines;
    std::vector<char*> table;
    void build() {
        table.clear();
        for (std::string& line : lines) table.push_back(line.data());
    }
};

table_fixture numbered(std::size_t count, bool descending) {
    table_fixture fixture;
    char text[32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "line %09zu", descending ? count - i : i);
        fixture.lines.emplace_back(text);
    }
    fixture.build();
    return fixture;
}

TEST(Presorted, TellsOrderReverseOrderAndNeither) {
    order::first_column = 0;
    order::key_length = 0;
    const order::comparison_rule rule = order::comparison_rules[0];
    for (std::size_t count : {std::size_t{2}, std::size_t{1000}, std::size_t{300000}}) {
        for (unsigned threads : {1u, 7u}) {
            SCOPED_TRACE(testing::Message() << count << " lines, " << threads << " threads");
            testing_support::test_workers workers(threads);
            table_fixture up = numbered(count, false);
            EXPECT_EQ(order::find_presorted(up.table.data(), count, rule, workers.pool), order::presorted_kind::in_order);
            table_fixture down = numbered(count, true);
            EXPECT_EQ(order::find_presorted(down.table.data(), count, rule, workers.pool),
                      order::presorted_kind::in_reverse_order);
            order::reverse_table(down.table.data(), count, workers.pool);
            EXPECT_EQ(order::find_presorted(down.table.data(), count, rule, workers.pool), order::presorted_kind::in_order);
            EXPECT_EQ(down.table.front(), down.lines.back().data());

            // One swapped pair spoils both directions, wherever it lies.
            for (std::size_t at : {std::size_t{0}, count / 2, count / 3, count - 2}) {
                if (at + 1 >= count) continue;
                table_fixture spoiled = numbered(count, false);
                std::swap(spoiled.table[at], spoiled.table[at + 1]);
                if (count == 2) {
                    EXPECT_EQ(order::find_presorted(spoiled.table.data(), count, rule, workers.pool),
                              order::presorted_kind::in_reverse_order);
                } else {
                    EXPECT_EQ(order::find_presorted(spoiled.table.data(), count, rule, workers.pool),
                              order::presorted_kind::none)
                        << "swapped at " << at;
                }
            }
        }
    }
}

TEST(Presorted, EqualLinesAreInOrderUnderTheRule) {
    // Under -i these differ only in case, so they are all ties: in order, nothing to reverse.
    order::first_column = 0;
    order::key_length = 0;
    table_fixture fixture;
    for (int i = 0; i < 100; ++i) fixture.lines.emplace_back(i % 2 ? "ABC" : "abc");
    fixture.build();
    testing_support::test_workers workers(4);
    EXPECT_EQ(order::find_presorted(fixture.table.data(), fixture.table.size(), order::comparison_rules[1], workers.pool),
              order::presorted_kind::in_order);
    EXPECT_EQ(order::find_presorted(fixture.table.data(), fixture.table.size(), order::comparison_rules[0], workers.pool),
              order::presorted_kind::none);
}

// Lines in one buffer, in the buffer's order, as the line store gives them: their addresses are
// their input order. `late(i)` says how many places line i is moved down from its sorted place.
struct buffer_fixture {
    std::string text;
    std::vector<char*> table;
};

// Every key is there twice, so that ties show their order: the same line twice (for the exact
// rule), or in two cases (for the case-blind one).
std::vector<std::string> keys_late_by(std::size_t count, bool case_pairs, const std::function<std::size_t(std::size_t)>& late) {
    std::vector<std::string> keys;
    char key[32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(key, sizeof key, "%s %09zu", case_pairs && i % 2 ? "KEY" : "key", i / 2);
        keys.emplace_back(key);
    }
    for (std::size_t i = count; i-- > 0;) {
        const std::size_t to = std::min(count - 1, i + late(i));
        std::rotate(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    keys.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    }
    return keys;
}

buffer_fixture in_one_buffer(const std::vector<std::string>& keys) {
    buffer_fixture fixture;
    for (const std::string& k : keys) fixture.text += k + '\0';
    for (std::size_t at = 0; at < fixture.text.size(); at += std::strlen(fixture.text.data() + at) + 1) {
        fixture.table.push_back(fixture.text.data() + at);
    }
    return fixture;
}

buffer_fixture lines_late_by(std::size_t count, bool case_pairs, const std::function<std::size_t(std::size_t)>& late) {
    return in_one_buffer(keys_late_by(count, case_pairs, late));
}

// The stable order: by rule, equal lines by address.
std::vector<char*> stably_sorted(std::vector<char*> table, order::comparison_rule rule) {
    std::sort(table.begin(), table.end(), [&](const char* a, const char* b) {
        const int sign = rule(&a, &b);
        return sign != 0 ? sign < 0 : a < b;
    });
    return table;
}

bool same_lines(std::vector<char*> a, std::vector<char*> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// Runs `check` on one thread and on seven, under the exact and the case-blind rule.
void on_threads_and_rules(const std::function<void(platform::worker_pool&, unsigned rule_index)>& check) {
    for (const unsigned threads : {1u, 7u}) {
        testing_support::test_workers workers(threads);
        for (const unsigned rule_index : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "rule " << rule_index << ", " << threads << " threads");
            check(workers.pool, rule_index);
        }
    }
}

// Lines a few places late, as logs written by several writers at once arrive, are settled into
// the stable order (by rule, then address), across the seams between the workers' stretches; a
// line much later, or random lines, are left to the full sort as the same lines.
TEST(Presorted, NearlySortedLinesAreSettledAndOthersLeftToTheSort) {
    order::first_column = 0;
    order::key_length = 0;
    constexpr std::size_t count = 200000;
    const std::size_t most = order::most_displacement;
    std::mt19937_64 random(5);
    struct input {
        const char* name;
        std::function<std::size_t(std::size_t)> late;
        bool settles;
    };
    const input inputs[] = {
        {"in order", [](std::size_t) { return std::size_t{0}; }, true},
        {"every fifth line up to the most late", [&](std::size_t i) { return i % 5 == 0 ? 1 + i / 5 % most : 0; }, true},
        // A line may move that far across a seam, by a stretch and its window; three times is
        // always too far.
        {"one line three times as late", [&](std::size_t i) { return i == count / 2 ? 3 * most : (i % 9 == 0 ? 3 : 0); }, false},
        {"random", [&](std::size_t) { return static_cast<std::size_t>(random() % 64); }, false},
    };
    on_threads_and_rules([&](platform::worker_pool& workers, unsigned rule_index) {
        const order::comparison_rule rule = order::comparison_rules[rule_index];
        for (const input& in : inputs) {
            SCOPED_TRACE(in.name);
            buffer_fixture fixture = lines_late_by(count, rule_index == 1, in.late);
            const std::vector<char*> expected = stably_sorted(fixture.table, rule);
            const bool settled = order::settle_nearly_in_order(fixture.table.data(), count, rule, workers);
            EXPECT_EQ(settled, in.settles);
            if (settled) {
                EXPECT_TRUE(fixture.table == expected);
            } else {
                EXPECT_TRUE(same_lines(fixture.table, expected)) << "the table lost or doubled a line";
            }
        }
    });
}

// Stretches each nearly in order, one after another (logs rotated and joined), are settled and
// merged into the stable order, the same keys in every stretch so that ties across stretches show
// their order: stretches of many lengths, a line far out of its place, a seam that falls where the
// workers' pieces meet. Random lines, too many stretches, or too little room for the second table
// leave the same lines to the full sort.
TEST(Presorted, NearlyOrderedStretchesAreMergedAndOthersLeftToTheSort) {
    order::first_column = 0;
    order::key_length = 0;
    const std::function<std::size_t(std::size_t)> every_fifth_late = [](std::size_t i) {
        return i % 5 == 0 ? 1 + i / 5 % order::most_displacement : std::size_t{0};
    };
    const std::function<std::size_t(std::size_t)> in_order = [](std::size_t) { return std::size_t{0}; };
    std::mt19937_64 random(9);
    struct input {
        const char* name;
        std::vector<std::size_t> stretches;  // their lengths
        bool late;                           // lines late within each stretch
        std::size_t far_line;                // 0, or where a line is moved from near the end
        bool random;
        bool merges;
    };
    std::vector<input> inputs = {
        {"two stretches", {120000, 80000}, true, 0, false, true},
        {"stretches of many lengths", {30000, 1000, 3, 45000, 16, 20000, 64, 50000, 7000, 1, 33000, 15000}, true, 0, false, true},
        // Seven workers cut 210000 lines into 28 pieces of 7500.
        {"seams where pieces meet", {7500 * 5, 7500 * 11, 7500 * 12}, false, 0, false, true},
        {"a line far out of its place", {100000, 100000}, true, 150000, false, true},
        {"in order", {200000}, false, 0, false, true},
        {"sixty stretches", std::vector<std::size_t>(60, 3000), true, 0, false, false},
        {"random", {200000}, false, 0, true, false},
    };
    // A stretch that ends a few lines before or after a seam between pieces: one whose window
    // reaches past it, and one of a few lines that every line after it goes before.
    char names[7][32];
    const int offsets[7] = {-17, -16, -1, 1, 3, 16, 17};
    for (std::size_t k = 0; k < 7; ++k) {
        std::snprintf(names[k], sizeof names[k], "a seam %+d lines off", offsets[k]);
        const auto first = static_cast<std::size_t>(7500 * 5 + offsets[k]);
        inputs.push_back({names[k], {first, 210000 - first}, false, 0, false, true});
    }
    on_threads_and_rules([&](platform::worker_pool& workers, unsigned rule_index) {
        const order::comparison_rule rule = order::comparison_rules[rule_index];
        for (const input& in : inputs) {
            SCOPED_TRACE(in.name);
            std::vector<std::string> keys;
            for (const std::size_t length : in.stretches) {
                const std::vector<std::string> stretch =
                    keys_late_by(length, rule_index == 1, in.late ? every_fifth_late : in_order);
                keys.insert(keys.end(), stretch.begin(), stretch.end());
            }
            if (in.far_line > 0) {
                // A line from near the end of the first stretch put into the middle of the second.
                const auto from = keys.begin() + 90000;
                const std::string line = *from;
                keys.erase(from);
                keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(in.far_line), line);
            }
            if (in.random) std::shuffle(keys.begin(), keys.end(), random);
            buffer_fixture fixture = in_one_buffer(keys);
            const std::size_t count = fixture.table.size();
            const std::vector<char*> expected = stably_sorted(fixture.table, rule);
            const bool merged = order::merge_nearly_ordered_stretches(fixture.table.data(), count, rule, workers, UINT64_MAX);
            EXPECT_EQ(merged, in.merges);
            if (merged) {
                EXPECT_TRUE(fixture.table == expected);
            } else {
                EXPECT_TRUE(same_lines(fixture.table, expected)) << "the table lost or doubled a line";
            }
            if (!in.merges || in.stretches.size() < 2) continue;
            // Without room for the second table, the lines are left for the full sort.
            buffer_fixture again = in_one_buffer(keys);
            const std::vector<char*> before = again.table;
            EXPECT_FALSE(order::merge_nearly_ordered_stretches(again.table.data(), count, rule, workers,
                                                               count * sizeof(char*) - 1));
            EXPECT_TRUE(same_lines(again.table, before)) << "the table lost or doubled a line";
        }
    });
}

}  // namespace
