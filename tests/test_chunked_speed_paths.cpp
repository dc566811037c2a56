// The shortcuts of the merge of runs must give the one stable order: its key prefixes of sixteen
// bytes, taken after the head that a slice's lines all share, decide a pair only as the rule
// would; and lines with long shared heads (dates, hosts), merged from many runs in many slices,
// come out as one sort of the whole input would give them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "order/engine_tunables.h"
#include "order/key_prefix.h"
#include "order/rules.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

int sign_of(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// A line as a run's cursor holds it: NUL-ended, readable for line_read_slack bytes after.
std::string held(const std::string& line) { return line + std::string(1 + order::line_read_slack, '\0'); }

struct prefix_case {
    const char* first;
    const char* second;
    std::uint32_t first_column;
    std::uint32_t key_length;
};

// Pairs that differ before, at and after the eighth and sixteenth key bytes, end there, differ
// only in case or in bytes above 0x7F, under columns and key lengths around both words.
const std::vector<prefix_case> prefix_cases = {
    {"abcdefgh", "abcdefgh", 0, 100},
    {"abcdefg", "abcdefgh", 0, 100},
    {"abcdefgh", "abcdefghi", 0, 100},
    {"abcdefghijklmnop", "abcdefghijklmnoq", 0, 100},
    {"abcdefghijklmnop", "abcdefghijklmnop", 0, 100},
    {"abcdefghijklmnop", "abcdefghijklmnopq", 0, 100},
    {"abcdefghijklmnopq", "abcdefghijklmnopr", 0, 100},
    {"abcdefghIjklmnop", "abcdefghijklmnop", 0, 100},
    {"abcdefghij\xc3\xa9", "abcdefghij~", 0, 100},
    {"abcdefghijklmnoZ", "abcdefghijklmnoz", 0, 100},
    {"abcdefghijkl", "abcdefghijkm", 0, 9},
    {"abcdefghijkl", "abcdefghijkm", 0, 11},
    {"abcdefghijkl", "abcdefghijkm", 0, 12},
    {"abcdefghijklmnopq", "abcdefghijklmnopr", 0, 16},
    {"abcdefghijklmnopq", "abcdefghijklmnopr", 0, 17},
    {"abcdefgh", "abcdefgi", 0, 8},
    {"abcdefgh", "abcdefgi", 0, 7},
    {"xxabcdefghijklmnop", "yyabcdefghijklmnoq", 2, 100},
    {"xxabcdefghijklmnop", "yyabcdefghijklmnoq", 2, 15},
    {"xxabcdefghijklmnop", "yyabcdefghijklmnoq", 2, 16},
    {"x", "yyabcdefghijklmnoq", 2, 100},
    {"", "a", 0, 100},
};

// Under all eight rules: the prefixes' answer (or the rule's, where they tie) is the rule's.
TEST(KeyPrefixTest, TwoLinesCompareByTheirPrefixesAsByTheRule) {
    for (const prefix_case& c : prefix_cases) {
        order::first_column = c.first_column;
        order::key_length = c.key_length;
        const std::string a = held(c.first);
        const std::string b = held(c.second);
        for (unsigned flags = 0; flags < 8; ++flags) {
            SCOPED_TRACE(std::string(c.first) + " vs " + c.second + ", flags " + std::to_string(flags) + ", column " +
                         std::to_string(c.first_column) + ", length " + std::to_string(c.key_length));
            const order::comparison_rule rule = order::comparison_rules[flags];
            const char* a_line = a.c_str();
            const char* b_line = b.c_str();
            const int expected = sign_of(rule(&a_line, &b_line));
            EXPECT_EQ(sign_of(order::compare_by_prefix(order::prefix_of(a_line, flags), a_line,
                                                       order::prefix_of(b_line, flags), b_line, rule)),
                      expected);
            EXPECT_EQ(sign_of(order::compare_by_prefix(order::prefix_of(b_line, flags), b_line,
                                                       order::prefix_of(a_line, flags), a_line, rule)),
                      -expected);
        }
    }
    order::first_column = 0;
    order::key_length = 100;
}

// Under the plain byte order, lines that share a head compare by the prefixes after it as whole.
TEST(KeyPrefixTest, LinesSharingAHeadCompareByThePrefixesAfterIt) {
    order::first_column = 0;
    order::key_length = 100;
    const std::string head = "2026-12-0";
    const std::vector<std::string> tails = {"",  "1",  "1 ",  "1 22:13:21.088 w", "1 22:13:21.088 x", "1 22:13:21.088",
                                            "1 22:13:21.0889", "2", "1 22:13:2", "\xff", "1 22:13:21.088 w "};
    const order::comparison_rule rule = order::comparison_rules[0];
    for (const std::string& first : tails) {
        for (const std::string& second : tails) {
            SCOPED_TRACE("'" + first + "' vs '" + second + "'");
            const std::string a = held(head + first);
            const std::string b = held(head + second);
            const char* a_line = a.c_str();
            const char* b_line = b.c_str();
            EXPECT_EQ(sign_of(order::compare_by_prefix(order::prefix_of(a_line + head.size(), 0), a_line,
                                                       order::prefix_of(b_line + head.size(), 0), b_line, rule)),
                      sign_of(rule(&a_line, &b_line)));
        }
    }
}

// Log-like lines: a few days' dates, times to the millisecond, hosts, many exact repeats, lines
// that stop inside the shared head or right at it, and lines differing only past sixteen bytes.
std::string dated_lines(std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> seen;
    std::string text;
    while (text.size() < bytes) {
        std::string line;
        const std::uint64_t pick = random() % 20;
        if (pick == 0 && !seen.empty()) {
            line = seen[random() % seen.size()];
        } else if (pick == 1) {
            line = std::string("2026-12-0").substr(0, random() % 10);
        } else {
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "2026-12-0%u %02u:%02u:%02u.%03u", static_cast<unsigned>(1 + random() % 3),
                          static_cast<unsigned>(random() % 3), static_cast<unsigned>(random() % 60),
                          static_cast<unsigned>(random() % 60), static_cast<unsigned>(random() % 1000));
            line = stamp;
            if (random() % 4 != 0) line += " web" + std::to_string(random() % 4) + " " + (random() % 2 ? "GET" : "get");
            if (seen.size() < 500) seen.push_back(line);
        }
        text += line + (random() % 2 ? "\n" : "\r\n");
    }
    return text;
}

class ChunkedSpeedPaths : public testing_support::folder_test {};

// Many runs in many slices under a small budget, packed and stored as written: the bytes one sort
// of the whole input gives, and no temporary file left.
TEST_F(ChunkedSpeedPaths, LinesWithLongSharedHeadsMergeInTheOneStableOrder) {
    const std::string input = dated_lines(std::size_t{3} << 20, 11);
    write_file(path("in.txt"), input);
    const std::string expected = testing_support::stable_sorted_output(input);
    ASSERT_EQ(mkdir(path("spill").c_str(), 0755), 0);
    for (const char* budget : {"ROWSIFT_MEMORY=256K", "ROWSIFT_MEMORY=1M"}) {
        SCOPED_TRACE(budget);
        const program_result result = run_program(
            "/usr/bin/env", {budget, "TMPDIR=" + path("spill"), ROWSIFT_BINARY, "in.txt", "out.txt"}, folder);
        ASSERT_EQ(result.status, 0) << result.output << result.errors;
        EXPECT_TRUE(read_file(path("out.txt")) == expected) << "the output differs from one stable sort";
        EXPECT_EQ(testing_support::folder_listing(path("spill")), "");
    }
}

}  // namespace
