// One input sorted in memory and in chunks must come out the same under every ordering: the
// chunk sort, the merge, the search for the merge's slices, the -u pass and the check all follow
// the one order the front end made. The inputs are lines that differ only in blanks, punctuation
// and case, which a collating locale passes over at first, and which glibc's strxfrm images
// order unlike its strcoll.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "order/rules.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::same_bytes;
using testing_support::write_file;

class ChunkedOrder : public testing_support::folder_test {};

// Words that tie but for blanks, punctuation and case, many times over each.
std::string near_alike_lines(std::size_t lines, std::uint64_t seed) {
    static const char* const stems[] = {"0 a", "0  a", "0\ta", "0-a", "0a", "0 A", "a b", "a  b", "a-b", "a.b",
                                        "A b", "ab",  "a'b", "a,b", "Ab", "b",  "B",   "b ",  " b",  "-b",
                                        "\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9", "ete", "e te", "1,5", "1.5", "15", ""};
    std::mt19937_64 random(seed);
    std::string text;
    for (std::size_t l = 0; l < lines; ++l) {
        const std::size_t stems_count = sizeof stems / sizeof stems[0];
        std::string line = stems[random() % stems_count];
        if (random() % 3 == 0) line += std::string(" ") + stems[random() % stems_count];
        text += line + "\n";
    }
    return text;
}

program_result rowsort_in(const std::string& locale, const std::vector<std::string>& arguments,
                          const std::string& folder) {
    std::vector<std::string> all = {"LC_ALL=" + locale, ROWSORT_BINARY};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_program("/usr/bin/env", all, folder);
}

// rowsort: each ordering in each locale, in memory and under budgets that make many runs (and
// more than one merge pass): the same bytes as GNU sort, a check of the output under the same
// options passes, and under -u a strict check (-cu: no two neighbours equal) passes too.
TEST_F(ChunkedOrder, RowsortGivesTheSameBytesInChunksAsInMemoryInEveryLocale) {
    write_file(path("in.txt"), near_alike_lines(30000, 5));
    const std::vector<std::vector<std::string>> orderings = {
        {},          {"-u"},       {"-r"},         {"-ru"},     {"-f"},        {"-fu"},       {"-s", "-f"},
        {"-b"},      {"-bu"},      {"-d"},         {"-du"},     {"-i"},        {"-n"},        {"-nu"},
        {"-k2"},     {"-k2,2", "-u"}, {"-k1,1", "-k2r"}, {"-t,", "-k2"}, {"-s", "-k1,1"}, {"-V"}, {"-k1,1f", "-u"},
        {"-r", "-k1,1"}, {"-k1,1n", "-r"},
    };
    for (const char* locale : {"C", "POSIX", "C.UTF-8", "en_US.UTF-8"}) {
        if (!testing_support::locale_installed(locale)) continue;
        SCOPED_TRACE(locale);
        for (const std::vector<std::string>& ordering : orderings) {
            std::string shown;
            for (const std::string& o : ordering) shown += " " + o;
            SCOPED_TRACE("sort" + shown);
            std::vector<std::string> in_memory = ordering;
            in_memory.emplace_back("in.txt");
            const program_result whole = rowsort_in(locale, in_memory, folder);
            ASSERT_EQ(whole.status, 0) << whole.errors;
            std::vector<std::string> gnu = {"LC_ALL=" + std::string(locale), "/usr/bin/sort"};
            gnu.insert(gnu.end(), in_memory.begin(), in_memory.end());
            EXPECT_TRUE(same_bytes(whole.output, run_program("/usr/bin/env", gnu, folder).output));
            for (const char* budget : {"100K", "1M"}) {
                std::vector<std::string> chunked = {"-S", budget, "-T", "."};
                chunked.insert(chunked.end(), in_memory.begin(), in_memory.end());
                const program_result parts = rowsort_in(locale, chunked, folder);
                ASSERT_EQ(parts.status, 0) << parts.errors;
                EXPECT_TRUE(same_bytes(parts.output, whole.output)) << budget;
            }
            // Under -u the check also refuses two neighbours that compare equal.
            write_file(path("out.txt"), whole.output);
            std::vector<std::string> check = ordering;
            check.insert(check.end(), {"-S", "100K", "-c", "out.txt"});
            const program_result checked = rowsort_in(locale, check, folder);
            EXPECT_EQ(checked.status, 0) << checked.errors;
        }
    }
}

// Whole lines of the bytes a key escapes (NUL and the lowest and highest values), sorted in
// chunks and merged: the same bytes as GNU sort, with and without a last resort, under -u and
// with NUL-ended lines.
TEST_F(ChunkedOrder, RowsortMergesLinesOfEscapedBytesInByteOrder) {
    static const char alphabet[] = {'\0', '\x01', '\x02', '\x03', 'a', '\xfd', '\xfe', '\xff', '\n'};
    std::mt19937_64 random(13);
    std::string input;
    for (int l = 0; l < 60000; ++l) {
        const std::size_t length = random() % 7;
        for (std::size_t c = 0; c < length; ++c) input += alphabet[random() % 8];
        input += alphabet[l % 5 == 0 ? 0 : 8];
    }
    write_file(path("in.txt"), input);
    for (const std::vector<std::string>& ordering :
         std::vector<std::vector<std::string>>{{}, {"-u"}, {"-s"}, {"-r"}, {"-z"}, {"-zu"}}) {
        std::vector<std::string> arguments = {"-S", "100K", "-T", "."};
        arguments.insert(arguments.end(), ordering.begin(), ordering.end());
        arguments.emplace_back("in.txt");
        SCOPED_TRACE(ordering.empty() ? "" : ordering[0]);
        const program_result parts = rowsort_in("C", arguments, folder);
        ASSERT_EQ(parts.status, 0) << parts.errors;
        std::vector<std::string> gnu = {"LC_ALL=C", "/usr/bin/sort"};
        gnu.insert(gnu.end(), arguments.begin(), arguments.end());
        EXPECT_TRUE(same_bytes(parts.output, run_program("/usr/bin/env", gnu, folder).output));
    }
}

// rowsift: each of the eight rules in memory and in chunks, both the stable order of the rule.
TEST_F(ChunkedOrder, RowsiftGivesTheSameBytesInChunksAsInMemoryUnderEveryRule) {
    std::string input;
    for (const char c : near_alike_lines(40000, 11)) {
        if (c == '\n') input += '\r';
        input += c;
    }
    write_file(path("in.txt"), input);
    for (unsigned flags = 0; flags < 8; ++flags) {
        std::vector<std::string> arguments;
        if ((flags & order::SORT_IGNORE_CASE) != 0) arguments.emplace_back("-i");
        if ((flags & order::SORT_FIRST_COLUMN) != 0) arguments.emplace_back("-f2");
        if ((flags & order::SORT_KEY_LENGTH) != 0) arguments.emplace_back("-l3");
        arguments.insert(arguments.end(), {"in.txt", "out.txt"});
        SCOPED_TRACE(testing::Message() << "sort_flags " << flags);
        const std::string expected = testing_support::stable_sorted_output(input, flags, (flags & 4) != 0 ? 1 : 0,
                                                                           (flags & 2) != 0 ? 3 : 0);
        for (const char* budget : {"", "ROWSIFT_MEMORY=256K"}) {
            std::vector<std::string> all;
            if (budget[0] != '\0') all.emplace_back(budget);
            all.emplace_back("TMPDIR=" + folder);
            all.emplace_back(ROWSIFT_BINARY);
            all.insert(all.end(), arguments.begin(), arguments.end());
            const program_result result = run_program("/usr/bin/env", all, folder);
            ASSERT_EQ(result.status, 0) << result.output;
            EXPECT_TRUE(same_bytes(read_file(path("out.txt")), expected)) << budget;
        }
    }
}

}  // namespace
