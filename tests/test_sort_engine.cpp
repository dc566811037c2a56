// The sort engine against the eight comparison rules: random lines over an alphabet that trips
// case folding and signedness, sizes that reach the distribution and parallel paths, and the
// shapes that make naive string sorts slow or wrong. Every sort is followed by the same two
// checks: the table holds exactly the lines it held before, and neighbours compare <= 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "order/cached_sort.h"
#include "order/engine_tunables.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "test_support.h"

namespace {

// Lines laid out as the line store leaves them: NUL-terminated, back to back in one buffer that
// ends just where the engine may stop reading, so that AddressSanitizer catches a read further on.
struct line_set {
    std::vector<char> text;
    std::vector<char*> table;
    std::vector<std::uint32_t> position_at;  // 1 + the input position of the line starting here
};

line_set make_lines(const std::vector<std::string>& lines) {
    line_set set;
    std::size_t total = 0;
    for (const std::string& line : lines) total += line.size() + 1;
    set.text.resize(total + order::line_read_slack);
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    for (const std::string& line : lines) {
        starts.push_back(at);
        std::copy(line.begin(), line.end(), set.text.begin() + static_cast<std::ptrdiff_t>(at));
        at += line.size();
        set.text[at++] = '\0';
    }
    set.position_at.assign(total, 0);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        set.table.push_back(set.text.data() + starts[i]);
        set.position_at[starts[i]] = static_cast<std::uint32_t>(i + 1);
    }
    return set;
}

// Upper and lower case, the six bytes between them, CR, 0x1A, bytes above 0x7F, and now and then
// a NUL inside a line, which ends its key there.
std::string random_line(std::mt19937& random, std::size_t longest) {
    static const std::string alphabet = [] {
        std::string a;
        for (char c = 'A'; c <= 'Z'; ++c) a += c;
        for (char c = 'a'; c <= 'z'; ++c) a += c;
        for (int c = 0x5B; c <= 0x60; ++c) a += static_cast<char>(c);
        a += '\r';
        a += '\x1A';
        a += '\x80';
        a += '\xC9';
        a += '\xE9';
        a += '\xFF';
        return a;
    }();
    std::uniform_int_distribution<std::size_t> length(0, longest);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> rare(0, 499);
    std::string line(length(random), ' ');
    for (char& c : line) c = rare(random) == 0 ? '\0' : alphabet[pick(random)];
    return line;
}

std::vector<std::string> random_lines(std::size_t count, std::size_t longest, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) lines.push_back(random_line(random, longest));
    return lines;
}

// Thresholds a few thousand lines cross: cached sorts of at most 64 lines, one-thread splits
// above that, parallel splits on up to 7 stripes above 300 lines, parallel scans in chunks of 256
// lines, and a task list that fills up and runs again and again.
constexpr order::engine_limits small_limits{64, 500, 300, 128, 256, 5, SIZE_MAX};

// The engine limits a test sorts with.
order::engine_limits test_limits = order::default_limits;

// Key settings and engine limits for one test, put back afterwards.
struct settings_guard {
    settings_guard(std::uint32_t column, std::uint32_t length, bool use_small_limits = true) {
        order::first_column = column;
        order::key_length = length;
        if (use_small_limits) test_limits = small_limits;
    }
    ~settings_guard() {
        order::first_column = 0;
        order::key_length = 0;
        test_limits = order::default_limits;
    }
};

// Sorts a copy of the lines under one rule and checks it against the stable order: the input's
// lines, ordered by the rule, equal ones in input order (which is also address order here).
// The plain properties are checked first, so that a failure says which one broke: exactly the
// input's lines (one sighting per input position, found by offset), and neighbours in order.
// With `lines_hold_nul` false the lines must hold no NUL, and identical lines may stand in any
// order among themselves: then only the bytes are compared with the stable order's.
std::vector<char*> sort_and_check(line_set& set, unsigned sort_flags, unsigned threads, bool lines_hold_nul = true) {
    std::vector<char*> table = set.table;
    testing_support::test_workers workers(threads);
    order::sort_lines(table.data(), table.size(), sort_flags, workers.pool, lines_hold_nul, test_limits);

    const std::vector<std::uint32_t>& position_at = set.position_at;
    std::vector<unsigned char> seen(set.table.size(), 0);
    bool same_lines = true;
    for (char* line : table) {
        const std::ptrdiff_t offset = line - set.text.data();
        if (offset < 0 || static_cast<std::size_t>(offset) >= set.text.size() ||
            position_at[static_cast<std::size_t>(offset)] == 0 ||
            seen[position_at[static_cast<std::size_t>(offset)] - 1]++ != 0) {
            same_lines = false;
            break;
        }
    }
    EXPECT_TRUE(same_lines) << "the table no longer holds exactly its lines";

    const order::comparison_rule rule = order::comparison_rules[sort_flags];
    for (std::size_t i = 0; i + 1 < table.size(); ++i) {
        if (rule(&table[i], &table[i + 1]) > 0) {
            ADD_FAILURE() << "entries " << i << " and " << i + 1 << " out of order";
            break;
        }
    }
    std::vector<char*> stable = set.table;
    std::stable_sort(stable.begin(), stable.end(), [rule](char* const& a, char* const& b) { return rule(&a, &b) < 0; });
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] != stable[i] && (lines_hold_nul || std::strcmp(table[i], stable[i]) != 0)) {
            ADD_FAILURE() << "entry " << i << " is not the stable order's: input line "
                          << set.position_at[static_cast<std::size_t>(table[i] - set.text.data())] - 1 << " instead of "
                          << set.position_at[static_cast<std::size_t>(stable[i] - set.text.data())] - 1;
            break;
        }
    }
    return table;
}

void check_every_rule(line_set& set, unsigned threads) {
    for (unsigned flags = 0; flags < 8; ++flags) {
        SCOPED_TRACE("sort_flags " + std::to_string(flags) + ", threads " + std::to_string(threads));
        sort_and_check(set, flags, threads);
    }
}

const unsigned thread_counts[] = {1, 3, 8};

struct random_case {
    std::size_t count;
    std::size_t longest;
    std::uint32_t first_column;
    std::uint32_t key_length;
    bool small_limits;
};

void PrintTo(const random_case& c, std::ostream* out) {
    *out << c.count << " lines of up to " << c.longest << " bytes, first_column " << c.first_column << ", key_length "
         << c.key_length << (c.small_limits ? ", small limits" : "");
}

class RandomLines : public ::testing::TestWithParam<random_case> {};

TEST_P(RandomLines, EveryRuleOnOneAndManyThreads) {
    const random_case& c = GetParam();
    settings_guard settings(c.first_column, c.key_length, c.small_limits);
    line_set set = make_lines(random_lines(c.count, c.longest, static_cast<unsigned>(c.count * 31 + c.first_column)));
    for (unsigned threads : thread_counts) check_every_rule(set, threads);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RandomLines,
                         ::testing::Values(random_case{0, 10, 0, 5, true}, random_case{1, 10, 0, 5, true},
                                           random_case{2, 10, 1, 5, true}, random_case{3, 4, 2, 1, true},
                                           random_case{200, 12, 3, 4, true}, random_case{6000, 30, 0, 9, true},
                                           random_case{6000, 6, 4, 0, true}, random_case{6000, 40, 2, 17, true},
                                           random_case{6000, 24, 0, 1000, true},
                                           // Keys longer than one cached 8-byte prefix, with a limit in between.
                                           random_case{3000, 60, 1, 13, true},
                                           // The limits every run uses: cached sorts only, then a parallel split.
                                           random_case{5000, 30, 1, 12, false},
                                           random_case{70000, 20, 0, 1000, false}));

// Two letters only, so that keys often tie on whole 8-byte groups, with every key length around
// those group boundaries: a limit must cut a tie exactly where it says, not a byte early or late.
TEST(SortEngineShapes, KeyLimitsAroundCachedGroups) {
    std::mt19937 random(13);
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
        std::string line(random() % 26, 'a');
        for (char& c : line) c = random() % 2 == 0 ? 'a' : 'B';
        lines.push_back(line);
    }
    line_set set = make_lines(lines);
    for (std::uint32_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u}) {
        settings_guard settings(1, length);
        for (unsigned flags : {2u, 3u, 6u, 7u}) {
            SCOPED_TRACE("key_length " + std::to_string(length));
            for (unsigned threads : thread_counts) sort_and_check(set, flags, threads);
        }
    }
}

// Lines that all begin with one long head, then differ: the distribution has to skip the head.
TEST(SortEngineShapes, LongCommonHeadOnManyLines) {
    settings_guard settings(3, 40);
    std::vector<std::string> lines = random_lines(6000, 12, 7);
    for (std::string& line : lines) line = std::string(24, 'q') + line;
    line_set set = make_lines(lines);
    for (unsigned threads : thread_counts) check_every_rule(set, threads);
}

// 10,000-byte lines that differ only in their last bytes: cost must follow the bytes, and nothing
// may recurse once per byte.
TEST(SortEngineShapes, LongLinesDifferingAtTheEnd) {
    settings_guard settings(5, 9999);
    std::mt19937 random(11);
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
        std::string line(10000, 'x');
        line[9998] = static_cast<char>('A' + random() % 26);
        line[9999] = static_cast<char>('a' + random() % 26);
        lines.push_back(line);
    }
    line_set set = make_lines(lines);
    for (unsigned flags : {0u, 1u, 2u, 7u}) {
        for (unsigned threads : thread_counts) sort_and_check(set, flags, threads);
    }
}

// Each line is a prefix of the next: at every depth one key ends.
TEST(SortEngineShapes, LinesThatArePrefixesOfEachOther) {
    settings_guard settings(0, 0);
    std::mt19937 random(5);
    std::string whole = random_line(random, 0);
    while (whole.size() < 2000) whole += static_cast<char>('a' + random() % 3);
    std::vector<std::string> lines;
    for (std::size_t n = 0; n < whole.size(); ++n) lines.push_back(whole.substr(0, (n * 7919) % whole.size()));
    line_set set = make_lines(lines);
    for (unsigned threads : thread_counts) {
        std::vector<char*> table = sort_and_check(set, 0, threads);
        for (std::size_t i = 0; i + 1 < table.size(); ++i) {
            ASSERT_LT(std::string(table[i]).size(), std::string(table[i + 1]).size()) << "at " << i;
        }
    }
}

TEST(SortEngineShapes, OneHugeLineAmongShortOnes) {
    settings_guard settings(2, 500000);
    std::vector<std::string> lines = random_lines(50, 8, 3);
    lines.push_back(std::string(1 << 20, 'm'));
    lines.push_back(std::string(1 << 20, 'm') + "n");
    line_set set = make_lines(lines);
    for (unsigned threads : thread_counts) check_every_rule(set, threads);
}

struct shape_case {
    const char* name;
    std::vector<std::string> (*make)();
};

void PrintTo(const shape_case& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> all_equal() { return std::vector<std::string>(6000, "the same line"); }

std::vector<std::string> mostly_empty() {
    std::vector<std::string> lines(6000);
    lines[777] = "b";
    lines.resize(200000);
    lines[5000] = "a";
    return lines;
}

std::vector<std::string> few_distinct() {
    const std::string values[] = {"delta", "Alpha", "alpha", "charlie", "BRAVO", "al"};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 6000; ++i) lines.push_back(values[(i * 7) % 6]);
    return lines;
}

// Sorted by exact bytes; as the input of a case-blind or column sort it is merely "nearly sorted".
std::vector<std::string> already_sorted() {
    std::vector<std::string> lines = random_lines(6000, 20, 17);
    std::sort(lines.begin(), lines.end(),
              [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    return lines;
}

std::vector<std::string> reverse_sorted() {
    std::vector<std::string> lines = already_sorted();
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// Case-blind equal groups (c C c, b B b ...) in descending order: reverse-sorted under the
// case-blind rules, so their equal groups must come out of the reversal in input order again.
std::vector<std::string> reversed_with_ties() {
    std::vector<std::string> lines;
    for (int letter = 'z'; letter >= 'a'; --letter) {
        for (int copy = 0; copy < 240; ++copy) {
            std::string line = "x?y";
            line[1] = static_cast<char>(copy % 3 == 1 ? letter - 'a' + 'A' : letter);
            line += static_cast<char>('0' + copy % 7);
            lines.push_back(line);
        }
    }
    return lines;
}

class Shapes : public ::testing::TestWithParam<shape_case> {};

TEST_P(Shapes, EveryRuleOnOneAndManyThreads) {
    settings_guard settings(1, 3);
    line_set set = make_lines(GetParam().make());
    for (unsigned threads : thread_counts) check_every_rule(set, threads);
}

INSTANTIATE_TEST_SUITE_P(Adversarial, Shapes,
                         ::testing::Values(shape_case{"AllEqual", all_equal}, shape_case{"MostlyEmpty", mostly_empty},
                                           shape_case{"FewDistinct", few_distinct},
                                           shape_case{"AlreadySorted", already_sorted},
                                           shape_case{"ReverseSorted", reverse_sorted},
                                           shape_case{"ReversedWithTies", reversed_with_ties}),
                         [](const ::testing::TestParamInfo<shape_case>& shape) {
                             return std::string(shape.param.name);
                         });

// Lines that share runs of one byte, or heads, of many lengths with each other: the shapes where
// a key is split off where it parts from a reference key instead of one byte or word at a time.
// Few distinct tails, so that equal keys are common and must keep their input order; runs longer
// than one pass follows a key (127 bytes) and key limits inside the runs.
std::vector<std::string> runs_at_many_depths() {
    std::mt19937 random(41);
    std::vector<std::string> lines;
    for (int i = 0; i < 6000; ++i) {
        std::string line(random() % 300, 'a');
        // A tenth end with the run: prefixes of the longer lines.
        if (random() % 10 != 0) line += static_cast<char>('b' + random() % 2);
        if (random() % 2 == 0) line += static_cast<char>('0' + random() % 3);
        lines.push_back(line);
    }
    return lines;
}

// The same runs in mixed case: equal under case folding, different bytes without.
std::vector<std::string> case_mixed_runs() {
    std::mt19937 random(43);
    std::vector<std::string> lines;
    for (int i = 0; i < 6000; ++i) {
        std::string line(random() % 200, 'q');
        for (char& c : line) c = random() % 8 == 0 ? 'Q' : 'q';
        line += random() % 2 == 0 ? "r" : "R";
        lines.push_back(line);
    }
    return lines;
}

// A tree of heads: each a longer copy of an earlier one, so heads part at every depth, then a
// short tail.
std::vector<std::string> heads_of_a_tree() {
    std::mt19937 random(47);
    std::vector<std::string> heads = {"https://example.org/", "/usr/share/"};
    while (heads.size() < 60) {
        std::string head = heads[random() % heads.size()];
        head += std::string(1 + random() % 40, static_cast<char>('c' + random() % 3));
        head += '/';
        heads.push_back(head);
    }
    std::vector<std::string> lines;
    for (int i = 0; i < 6000; ++i) lines.push_back(heads[random() % heads.size()] + static_cast<char>('x' + random() % 2));
    return lines;
}

// One long run for every line, a NUL ending some keys inside it: keys equal up to the NUL tie.
std::vector<std::string> runs_cut_by_nul() {
    std::mt19937 random(53);
    std::vector<std::string> lines;
    for (int i = 0; i < 6000; ++i) {
        std::string line(150, 'z');
        if (random() % 3 == 0) line[random() % 150] = '\0';
        line += static_cast<char>('a' + random() % 2);
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> all_equal_long() { return std::vector<std::string>(6000, std::string(400, 'a')); }

class SharedRuns : public ::testing::TestWithParam<shape_case> {};

// With small limits the runs are split by the distribution; with the limits every run uses the
// whole table is one cached sort. Key settings: a column inside the runs and limits below the
// pass's reach, above it, and none to speak of.
TEST_P(SharedRuns, EveryRuleOnOneAndManyThreads) {
    line_set set = make_lines(GetParam().make());
    for (bool small : {true, false}) {
        for (const auto& [column, length] : {std::pair{1u, 100u}, std::pair{3u, 140u}, std::pair{0u, 5000u}}) {
            settings_guard settings(column, length, small);
            SCOPED_TRACE(testing::Message() << (small ? "small" : "default") << " limits, first_column " << column
                                            << ", key_length " << length);
            for (unsigned threads : thread_counts) check_every_rule(set, threads);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, SharedRuns,
                         ::testing::Values(shape_case{"RunsAtManyDepths", runs_at_many_depths},
                                           shape_case{"CaseMixedRuns", case_mixed_runs},
                                           shape_case{"HeadsOfATree", heads_of_a_tree},
                                           shape_case{"RunsCutByNul", runs_cut_by_nul},
                                           shape_case{"AllEqualLong", all_equal_long}),
                         [](const ::testing::TestParamInfo<shape_case>& shape) {
                             return std::string(shape.param.name);
                         });

// Identical lines whose order cannot show, promised free of NULs, beside lines that merely tie
// (case variants, equal columns): the engine may leave the identical ones as they fall, but the
// bytes must be the stable order's on every path.
TEST(SortEngineShapes, IdenticalLinesWithoutNuls) {
    std::vector<std::string> lines;
    std::mt19937 random(31);
    const char* const words[] = {"entry-1", "entry-22", "Entry-1", "ENTRY-22", "entry-333", "x"};
    for (int i = 0; i < 40000; ++i) lines.push_back(words[random() % 6]);
    for (bool small : {true, false}) {
        settings_guard settings(2, 5, small);
        line_set set = make_lines(lines);
        for (unsigned threads : thread_counts) {
            for (unsigned flags = 0; flags < 8; ++flags) {
                SCOPED_TRACE(testing::Message() << "sort_flags " << flags << ", threads " << threads);
                sort_and_check(set, flags, threads, false);
            }
        }
    }
}

// Every line short: every pair compares 0, so only the multiset check can fail, and the order
// the engine leaves must still hold exactly the input's lines.
TEST(SortEngineShapes, FirstColumnBeyondEveryLine) {
    settings_guard settings(0xFFFFFFFFu, 4);
    line_set set = make_lines(random_lines(6000, 30, 23));
    for (unsigned threads : thread_counts) {
        for (unsigned flags = 4; flags < 8; ++flags) sort_and_check(set, flags, threads);
    }
}

// Column rules with a mix: short lines must all end up behind every line that reaches the column.
TEST(SortEngineShapes, ShortLinesGoLast) {
    settings_guard settings(6, 0);
    line_set set = make_lines(random_lines(6000, 12, 29));
    for (unsigned threads : thread_counts) {
        for (unsigned flags = 4; flags < 8; ++flags) {
            std::vector<char*> table = sort_and_check(set, flags, threads);
            std::size_t first_short = table.size();
            for (std::size_t i = 0; i < table.size(); ++i) {
                const bool is_short = std::string(table[i]).size() < 6;
                if (is_short && first_short == table.size()) first_short = i;
                if (!is_short) {
                    ASSERT_EQ(first_short, table.size()) << "long line at " << i << " after a short one";
                }
            }
        }
    }
}

}  // namespace

namespace {

// Putting equal keys in address order reads no text, so spans of addresses far beyond any test
// file's (and passes of every parity) can be tried on addresses alone.
TEST(SortEngineTies, AddressOrderOverAnySpan) {
    std::vector<order::engine_parts::cached_key> keys(4096 + order::engine_parts::key_slack);
    std::vector<std::uint32_t> spans(4096);
    const order::engine_parts::cached_sort_space space{keys.data(), spans.data()};
    std::mt19937_64 random(3);
    for (unsigned shift : {0u, 4u, 12u, 20u, 28u, 36u}) {
        for (std::size_t count : {std::size_t{2}, std::size_t{31}, std::size_t{33}, std::size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << count << " lines " << (1ull << shift) << " bytes apart");
            std::vector<char*> lines(count);
            for (std::size_t i = 0; i < count; ++i) {
                lines[i] = reinterpret_cast<char*>(std::uintptr_t{1} << 44) + (i << shift);
            }
            std::vector<char*> expected = lines;
            std::shuffle(lines.begin(), lines.end(), random);
            order::engine_parts::sort_small_by_position(space, lines.data(), count);
            EXPECT_TRUE(lines == expected);
        }
    }
}

}  // namespace
