// A table of a few stretches where some run downwards (an ascending file followed by a descending
// one: an organ pipe) is merged into the stable order: the downward stretches are turned around
// first, and the equal runs in them (long runs of a repeated line among them) come back in address
// order. Tables that only look so to the samples leave the same lines to the full sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "order/presorted.h"
#include "order/rules.h"
#include "test_support.h"

namespace {

struct stretch {
    std::size_t keys;     // distinct keys, each there twice: the same line, or in two cases
    bool descending;
    std::size_t repeats;  // copies of one line in the stretch's middle: a long equal run
};

// The lines of the stretches one after another, as one buffer: addresses are input order.
struct buffer {
    std::string text;
    std::vector<char*> table;
};

buffer lines_of(const std::vector<stretch>& stretches, bool case_pairs, bool shuffled) {
    std::vector<std::string> lines;
    char text[32];
    for (const stretch& s : stretches) {
        std::vector<std::string> part;
        for (std::size_t i = 0; i < 2 * s.keys; ++i) {
            if (s.repeats > 0 && i == s.keys) part.insert(part.end(), s.repeats, "key 000001000 repeated");
            std::snprintf(text, sizeof text, "%s %09zu", case_pairs && i % 2 ? "KEY" : "key", i / 2);
            part.emplace_back(text);
        }
        // Reversing by key keeps each tied pair in its input order, as a descending sort leaves it.
        if (s.descending) {
            const auto folded = [](std::string line) {
                for (char& c : line) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 'a' - 'A') : c;
                return line;
            };
            std::stable_sort(part.begin(), part.end(),
                             [&](const std::string& a, const std::string& b) { return folded(a) > folded(b); });
        }
        lines.insert(lines.end(), part.begin(), part.end());
    }
    if (shuffled) std::shuffle(lines.begin(), lines.end(), std::mt19937_64(3));
    buffer b;
    for (const std::string& line : lines) b.text += line + '\0';
    for (std::size_t at = 0; at < b.text.size(); at += std::strlen(b.text.data() + at) + 1) b.table.push_back(b.text.data() + at);
    return b;
}

std::vector<char*> stably_sorted(std::vector<char*> table, order::comparison_rule rule) {
    std::sort(table.begin(), table.end(), [&](const char* a, const char* b) {
        const int sign = rule(&a, &b);
        return sign != 0 ? sign < 0 : a < b;
    });
    return table;
}

TEST(DescendingStretches, AreTurnedAndMergedIntoTheStableOrder) {
    order::first_column = 0;
    order::key_length = 0;
    struct input {
        const char* name;
        std::vector<stretch> stretches;
        bool shuffled;
        bool merges;
    };
    const std::vector<input> inputs = {
        {"up then down", {{30000, false, 0}, {30000, true, 0}}, false, true},
        {"down then up", {{25000, true, 0}, {35000, false, 0}}, false, true},
        {"down, up, down", {{30000, true, 0}, {20000, false, 0}, {30000, true, 0}}, false, true},
        {"down alone after a short head", {{40, false, 0}, {45000, true, 0}}, false, true},
        {"a long equal run in the downward stretch", {{25000, false, 0}, {25000, true, 3000}}, false, true},
        {"forty stretches up and down", std::vector<stretch>(40, {2500, true, 0}), false, false},
        {"random", {{30000, false, 0}, {30000, true, 0}}, true, false},
    };
    for (const unsigned threads : {1u, 7u}) {
        testing_support::test_workers workers(threads);
        for (const unsigned rule_index : {0u, 1u}) {
            const order::comparison_rule rule = order::comparison_rules[rule_index];
            for (const input& in : inputs) {
                SCOPED_TRACE(testing::Message() << in.name << ", rule " << rule_index << ", " << threads << " threads");
                buffer b = lines_of(in.stretches, rule_index == 1, in.shuffled);
                const std::vector<char*> expected = stably_sorted(b.table, rule);
                const bool merged =
                    order::merge_nearly_ordered_stretches(b.table.data(), b.table.size(), rule, workers.pool, UINT64_MAX);
                EXPECT_EQ(merged, in.merges);
                if (merged) {
                    EXPECT_TRUE(b.table == expected);
                } else {
                    std::vector<char*> held = b.table;
                    std::vector<char*> all = expected;
                    std::sort(held.begin(), held.end());
                    std::sort(all.begin(), all.end());
                    EXPECT_TRUE(held == all) << "the table lost or doubled a line";
                }
            }
        }
    }
}

}  // namespace
