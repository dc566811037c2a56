// The faster paths of a sort on one thread, held to the plain ones: the comparison rules that read
// eight bytes at a time against the byte-at-a-time rules, the cutting of lines from the line ends
// of 64 bytes at a time and the writing of lines measured 16 bytes at a time against the plain
// definition of lines, at the edges of those blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "line_oracle.h"
#include "lines/line_store.h"
#include "lines/line_writer.h"
#include "platform/platform.h"
#include "order/engine_tunables.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "order/word_rules.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

// Lines that share heads of every length around the words' edges, differ by one byte (a letter
// in either case, a byte above 0x7F) or end just before, at or after a word's edge.
std::vector<std::string> word_edge_lines() {
    std::vector<std::string> lines = {"", "a", "A", "\x80", "ab", "aB"};
    std::mt19937 random(7);
    const std::string head = "2027-01-03T05:51:00Z host-1 /usr/lib/x";
    for (std::size_t shared = 0; shared <= 25; ++shared) {
        const std::string base = head.substr(0, shared);
        lines.push_back(base);
        for (const char last : {'a', 'A', 'z', 'Z', '_', '\x7f', '\xff'}) {
            lines.push_back(base + last);
            lines.push_back(base + last + static_cast<char>('a' + random() % 26));
        }
    }
    return lines;
}

TEST(WordRulesTest, EachRuleGivesThePlainRulesSignForEveryPair) {
    const std::vector<std::string> lines = word_edge_lines();
    // One block, as the sort's table has, with the read slack after the last NUL.
    std::string block;
    std::vector<std::size_t> starts;
    for (const std::string& line : lines) {
        starts.push_back(block.size());
        block += line;
        block += '\0';
    }
    block.append(order::line_read_slack, '\x55');
    struct setting {
        std::uint32_t first_column;
        std::uint32_t key_length;
    };
    for (const setting s : {setting{0, 0}, setting{0, 1}, setting{0, 7}, setting{0, 8}, setting{0, 9}, setting{0, 16},
                            setting{3, 8}, setting{9, 5}, setting{8, 17}}) {
        order::first_column = s.first_column;
        order::key_length = s.key_length;
        for (unsigned flags = 0; flags < 8; ++flags) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                for (std::size_t j = 0; j < lines.size(); ++j) {
                    const char* a = block.data() + starts[i];
                    const char* b = block.data() + starts[j];
                    ASSERT_EQ(sign(order::word_rules[flags](&a, &b)), sign(order::comparison_rules[flags](&a, &b)))
                        << "flags " << flags << " column " << s.first_column << " length " << s.key_length << ": '"
                        << lines[i] << "' against '" << lines[j] << "'";
                }
            }
        }
    }
    order::first_column = 0;
    order::key_length = 0;
}

// Groups of lines that all share a head longer than 8 bytes, of one length or, for one line in
// each group that a sample of the group seldom meets, shorter (that line then ending soon after),
// sorted on one thread: the head a sample guesses is checked in the pass that loads the keys past
// it, and a line that parts sooner is never read past its end.
TEST(SharedHeadsTest, GroupsSharingAHeadSortAsTheRuleSaysWhetherTheSampledHeadHoldsOrNot) {
    std::mt19937 random(5);
    std::vector<std::string> lines;
    for (std::size_t head = 9; head <= 70; head += 3) {
        const std::string shared = "https://host-" + std::string(head, static_cast<char>('a' + head % 26));
        const std::size_t odd_one = 1 + random() % 400;
        for (std::size_t i = 0; i < 450; ++i) {
            std::string tail;
            for (std::size_t k = random() % 12; k > 0; --k) tail += static_cast<char>("aAzZ_/."[random() % 7]);
            lines.push_back(i == odd_one ? shared.substr(0, 13 + head / 2) + "b" : shared + tail);
        }
    }
    std::shuffle(lines.begin(), lines.end(), random);
    // Back to back in one block that ends where the read slack ends.
    std::vector<char> text;
    std::vector<std::size_t> starts;
    for (const std::string& line : lines) {
        starts.push_back(text.size());
        text.insert(text.end(), line.begin(), line.end());
        text.push_back('\0');
    }
    text.resize(text.size() + order::line_read_slack);
    testing_support::test_workers workers(1);
    for (const unsigned flags : {0u, 1u}) {
        std::vector<char*> table;
        for (const std::size_t at : starts) table.push_back(text.data() + at);
        std::vector<char*> expected = table;
        const order::comparison_rule rule = order::comparison_rules[flags];
        std::stable_sort(expected.begin(), expected.end(), [rule](char* const& a, char* const& b) { return rule(&a, &b) < 0; });
        order::sort_lines(table.data(), table.size(), flags, workers.pool, true);
        ASSERT_EQ(table, expected) << "flags " << flags;
    }
}

class LineCuttingTest : public testing_support::folder_test {};

// Line ends at every offset around the 64-byte blocks the cutting reads: a CR LF split by a
// block's edge, LFs at its first and last byte, empty lines, a CR alone, and a last line with and
// without a line end; loaded on one thread and on several, whose ranges start anywhere.
TEST_F(LineCuttingTest, LinesAreThePlainLinesWhereverTheirEndsFallInABlock) {
    std::mt19937 random(11);
    for (int round = 0; round < 60; ++round) {
        std::string text;
        const std::size_t size = 1 + random() % (round < 40 ? 400 : 70000);
        while (text.size() < size) {
            const unsigned pick = static_cast<unsigned>(random() % 10);
            text += pick == 0 ? "\r\n" : pick == 1 ? "\n" : pick == 2 ? "\r" : std::string(1 + random() % 70, 'x');
        }
        if (round % 2 == 1) text += "\r\n";
        for (const unsigned threads : {1u, 4u}) {
            testing_support::write_file(path("in"), text);
            testing_support::test_workers workers(threads);
            lines::line_store store;
            store.workers = &workers.pool;
            ASSERT_TRUE(testing_support::load_whole_file(path("in"), store));
            std::vector<std::string> cut;
            for (std::uint64_t k = 0; k < store.line_count; ++k) {
                cut.emplace_back(store.line_table[k], lines::line_length(store, store.line_table[k]));
            }
            const std::vector<std::string> expected = testing_support::lines_of(text);
            lines::release_line_store(store);
            ASSERT_EQ(cut, expected) << "round " << round << ", " << threads << " threads";
        }
    }
}

// Every length from 0 to past two blocks of 16 at every alignment, lengths around the point where
// strlen takes over, and the text's last line ending at its buffer's last byte or with no line
// end, written back in table order.
TEST_F(LineCuttingTest, WrittenLinesAreTheLinesAtEveryLengthAndAlignment) {
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
    for (const std::size_t length : {std::size_t{100}, std::size_t{111}, std::size_t{112}, std::size_t{113}, std::size_t{127},
                                     std::size_t{128}, std::size_t{129}, std::size_t{300}}) {
        lengths.push_back(length);
    }
    for (const char* last : {"", "tail", "tail\r\n"}) {
        std::string text;
        std::string expected;
        for (const std::size_t length : lengths) {
            for (std::size_t shift = 0; shift < 17; ++shift) {
                const std::string line = std::string(shift, 'a') + std::string(length, static_cast<char>('b' + length % 20));
                text += line + (length % 3 == 0 ? "\n" : "\r\n");
                expected += line + "\r\n";
            }
        }
        text += last;
        if (*last != '\0') expected += "tail\r\n";
        testing_support::write_file(path("in"), text);
        testing_support::test_workers workers(1);
        lines::line_store store;
        store.workers = &workers.pool;
        ASSERT_TRUE(testing_support::load_whole_file(path("in"), store));
        platform::file output;
        const std::string name = path("out");
        ASSERT_TRUE(platform::open_for_rewrite(name.c_str(), &output));
        const bool written = lines::write_lines(store, output, true);
        platform::close_file(output);
        lines::release_line_store(store);
        ASSERT_TRUE(written);
        EXPECT_EQ(testing_support::read_file(name), expected) << "last line '" << last << "'";
    }
}

}  // namespace
