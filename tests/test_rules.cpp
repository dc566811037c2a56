// The eight rules on pairs of lines, each row giving the expected sign under all eight at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "order/rules.h"

namespace {

struct rule_case {
    std::string first;
    std::string second;
    std::uint32_t first_column;
    std::uint32_t key_length;
    const char* signs;  // expected sign under sort_flags 0..7: '-', '0' or '+'
};

void PrintTo(const rule_case& c, std::ostream* out) {
    *out << testing::PrintToString(c.first) << " vs " << testing::PrintToString(c.second) << " first_column "
         << c.first_column << " key_length " << c.key_length;
}

char sign_of(int value) { return value < 0 ? '-' : value > 0 ? '+' : '0'; }

int compare_with(order::comparison_rule rule, const std::string& a, const std::string& b) {
    const char* first = a.c_str();
    const char* second = b.c_str();
    return rule(&first, &second);
}

class RuleSigns : public ::testing::TestWithParam<rule_case> {};

TEST_P(RuleSigns, EveryRuleGivesTheExpectedSignBothWays) {
    const rule_case& c = GetParam();
    order::first_column = c.first_column;
    order::key_length = c.key_length;
    for (unsigned flags = 0; flags < 8; ++flags) {
        const char expected = c.signs[flags];
        const char reversed = expected == '-' ? '+' : expected == '+' ? '-' : '0';
        EXPECT_EQ(sign_of(compare_with(order::comparison_rules[flags], c.first, c.second)), expected)
            << "sort_flags " << flags;
        EXPECT_EQ(sign_of(compare_with(order::comparison_rules[flags], c.second, c.first)), reversed)
            << "sort_flags " << flags << " (swapped)";
    }
}

const std::uint32_t most = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    Pairs, RuleSigns,
    ::testing::Values(
        rule_case{"abc", "abd", 0, 100, "--------"},
        rule_case{"ab", "abc", 0, 100, "--------"},             // a prefix sorts first
        rule_case{"", "a", 0, 100, "--------"},                 // the empty line before all
        rule_case{"ABC", "abc", 0, 100, "-0-0-0-0"},            // case only matters when exact
        rule_case{"aB", "a_", 0, 100, "-+-+-+-+"},              // 0x5F lies between the cases
        rule_case{"\xC9", "\xE9", 0, 100, "--------"},          // high bytes are never folded
        rule_case{"\x7F", "\x80", 0, 100, "--------"},          // bytes compare unsigned
        rule_case{"ab", "abc", 3, 100, "----++++"},             // short line sorts last
        rule_case{"ab", "a", 3, 100, "++++0000"},               // two short lines are equal
        rule_case{"abc", "abd", 3, 100, "----0000"},            // both keys empty
        rule_case{"abc", "xyzabc", 3, 100, "--------"},         // empty key before "abc"
        rule_case{"xyzabc", "xyzabd", 2, 3, "--00--00"},        // key_length counts from the column
        rule_case{"xyzabc", "xyzabd", 2, 4, "--00----"},
        rule_case{"xyzabc", "xyZABD", 2, 3, "+-+0+-+0"},
        rule_case{"xyzabc", "xyZABD", 2, 4, "+-+0+-+-"},
        rule_case{"abc", "abd", 0, 0, "--00--00"},              // key_length 0 compares nothing
        rule_case{"ab", "abc", 3, 0, "--00++++"},               // ... but the gate still holds
        rule_case{"abc", "abd", most, 100, "----0000"},         // column beyond every line
        rule_case{std::string("ab\0z", 4), std::string("ab\0a", 4), 0, 100, "00000000"},  // key ends at NUL
        rule_case{std::string("ab\0cd", 5), "abc", 3, 100, "----++++"},                   // so does length
        rule_case{"abcdef", "abcxyz", 0, 3, "--00--00"},
        rule_case{"abc", "abc", 1, most, "00000000"}));

TEST(RuleValues, CaseBlindRulesReturnTheFoldedDifference) {
    order::first_column = 0;
    order::key_length = 100;
    for (unsigned flags = 0; flags < 8; ++flags) {
        const bool nocase = (flags & order::SORT_IGNORE_CASE) != 0;
        const order::comparison_rule rule = order::comparison_rules[flags];
        EXPECT_EQ(compare_with(rule, "abc", "ab"), nocase ? 99 : 1) << flags;
        EXPECT_EQ(compare_with(rule, "a_", "aB"), nocase ? -3 : 1) << flags;
    }
}

TEST(FoldTable, FoldsOnlyTheUpperCaseLetters) {
    for (unsigned value = 0; value < 256; ++value) {
        const unsigned expected = value >= 'A' && value <= 'Z' ? value + 32 : value;
        EXPECT_EQ(order::fold_table[value], expected) << value;
    }
}

}  // namespace
