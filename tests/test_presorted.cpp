// The presorted check: it must say "in order" only for a table that is, and its reverse only for
// a table whose reverse is, including when the one pair that spoils it lies at a chunk border or
// at the very end, where a parallel check is most likely to miss it.
#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace
