// The benchmark data generator: its files are what every speed figure is measured on, so a
// kind that lost its shape, a broken last line or a seed that stopped mattering would make the
// figures meaningless without anyone noticing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "program_runner.h"

namespace {

using testing_support::program_result;

std::vector<std::string_view> split_lines(std::string_view text, std::string_view line_end) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    for (std::size_t end = text.find(line_end); end != std::string_view::npos;
         end = text.find(line_end, begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + line_end.size();
    }
    return lines;
}

std::string fold_to_lower(std::string_view line) {
    std::string folded(line);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

bool all_bytes_printable(std::string_view line) {
    for (const char c : line) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// Each kind's shape, checked over all lines of a file.
void expect_random_shape(const std::vector<std::string_view>& lines) {
    std::size_t shortest = 1000, longest = 0;
    for (const std::string_view line : lines) {
        ASSERT_TRUE(all_bytes_printable(line)) << line;
        shortest = std::min(shortest, line.size());
        longest = std::max(longest, line.size());
    }
    EXPECT_EQ(shortest, 1u);
    EXPECT_EQ(longest, 100u);
}

void expect_words_shape(const std::vector<std::string_view>& lines) {
    const std::regex phrase("[A-Za-z]{2,12}(([ _\\-\\[^])[A-Za-z]{2,12}(\\2[A-Za-z]{2,12}){0,4})?");
    std::set<std::string_view> exact;
    std::set<std::string> folded;
    bool mixed_case = false;
    for (const std::string_view line : lines) {
        ASSERT_TRUE(std::regex_match(line.begin(), line.end(), phrase)) << line;
        exact.insert(line);
        folded.insert(fold_to_lower(line));
        mixed_case = mixed_case || (line.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
                                        std::string_view::npos &&
                                    line.find_first_of("abcdefghijklmnopqrstuvwxyz") !=
                                        std::string_view::npos);
    }
    EXPECT_TRUE(mixed_case);
    // Near-duplicates: phrases that differ only in case, so case-blind order sees ties.
    EXPECT_LT(folded.size() + lines.size() / 200, exact.size());
}

void expect_logs_shape(const std::vector<std::string_view>& lines) {
    const std::regex record(
        "2026-12-(0[1-9]|1[0-9]|2[0-8]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} "
        "web[0-3][0-9]\\.example\\.internal (INFO |WARN |ERROR|DEBUG) (GET|POST|PUT) "
        "/api/v[1-3]/(users|orders|items|carts)/(list|get|update|delete|search) "
        "status=(200|201|304|404|500) bytes=[0-9]{1,5}");
    std::size_t shared_prefix = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(std::regex_match(lines[i].begin(), lines[i].end(), record)) << lines[i];
        if (i != 0) {
            std::size_t same = 0;
            while (same < lines[i].size() && same < lines[i - 1].size() &&
                   lines[i][same] == lines[i - 1][same]) {
                ++same;
            }
            shared_prefix += same;
        }
    }
    // Neighbours share the date and usually the hour and minute: "2026-12-DD HH:MM:".
    EXPECT_GE(shared_prefix / (lines.size() - 1), 15u);
}

void expect_columns_shape(const std::vector<std::string_view>& lines) {
    const std::regex record("[0-9]{8} [A-Za-z]{3,12} +[a-z]{8}   [ 0-9]{5}[0-9]\\.[0-9]{2} [YNyn]");
    for (const std::string_view line : lines) {
        ASSERT_EQ(line.size(), 44u) << line;
        ASSERT_TRUE(std::regex_match(line.begin(), line.end(), record)) << line;
        // Every column starts at the same offset, which is what column sorts rely on.
        ASSERT_EQ(line[21], ' ') << line;
        ASSERT_NE(line[22], ' ') << line;
    }
}

void expect_dups_shape(const std::vector<std::string_view>& lines) {
    const std::regex entry("entry-[0-9]{1,7}");
    std::set<std::string_view> distinct;
    for (const std::string_view line : lines) {
        ASSERT_TRUE(std::regex_match(line.begin(), line.end(), entry)) << line;
        distinct.insert(line);
    }
    EXPECT_LE(distinct.size(), 300u);
    EXPECT_GE(lines.size(), 50 * distinct.size());
}

struct kind_case {
    const char* name;
    std::size_t longest_line;  // bounds how far short of the size a file may fall
    void (*expect_shape)(const std::vector<std::string_view>&);
};

const kind_case kind_cases[] = {
    {"random", 100, expect_random_shape}, {"words", 77, expect_words_shape},
    {"logs", 110, expect_logs_shape},     {"columns", 44, expect_columns_shape},
    {"dups", 13, expect_dups_shape},
};

class GenLines : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing_support::make_temporary_folder();
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { testing_support::remove_tree(folder); }

    program_result generate(const std::vector<std::string>& arguments) {
        return testing_support::run_program(ROWSIFT_GEN_LINES, arguments, folder);
    }
    // Runs the generator and returns the bytes of `output`, which must be one of the arguments.
    std::string generated(const std::string& output, const std::vector<std::string>& arguments) {
        const program_result result = generate(arguments);
        EXPECT_EQ(result.status, 0) << result.errors;
        return testing_support::read_file(folder + "/" + output);
    }

    std::string folder;
};

// 0.25 MiB: enough lines for every shape check, small enough that all kinds run in milliseconds.
constexpr std::size_t small_size = 262'144;

TEST_F(GenLines, EachKindHasItsShapeInWholeCrLfLines) {
    for (const kind_case& kind : kind_cases) {
        SCOPED_TRACE(kind.name);
        const std::string text = generated("out.txt", {kind.name, "0.25", "out.txt"});
        ASSERT_LE(text.size(), small_size);
        EXPECT_GT(text.size() + kind.longest_line + 2, small_size);
        ASSERT_TRUE(text.ends_with("\r\n"));
        const std::vector<std::string_view> lines = split_lines(text, "\r\n");
        // Every LF belongs to a CR LF, and no CR stands anywhere else.
        std::size_t lf = 0, cr = 0;
        for (const char c : text) {
            lf += c == '\n';
            cr += c == '\r';
        }
        EXPECT_EQ(lf, lines.size());
        EXPECT_EQ(cr, lines.size());
        kind.expect_shape(lines);
    }
}

TEST_F(GenLines, LfOptionEndsEveryLineWithLfAlone) {
    for (const kind_case& kind : kind_cases) {
        SCOPED_TRACE(kind.name);
        const std::string text = generated("out.txt", {kind.name, "0.25", "out.txt", "--lf"});
        ASSERT_TRUE(text.ends_with("\n"));
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_LE(text.size(), small_size);
        EXPECT_GT(text.size() + kind.longest_line + 1, small_size);
        kind.expect_shape(split_lines(text, "\n"));
    }
}

TEST_F(GenLines, SameSeedSameBytesOtherSeedOtherBytes) {
    for (const kind_case& kind : kind_cases) {
        SCOPED_TRACE(kind.name);
        const std::string first = generated("a.txt", {kind.name, "0.25", "a.txt", "--seed", "42"});
        const std::string again = generated("b.txt", {"--seed", "42", kind.name, "0.25", "b.txt"});
        const std::string other = generated("c.txt", {kind.name, "0.25", "c.txt", "--seed", "43"});
        const std::string unseeded = generated("d.txt", {kind.name, "0.25", "d.txt"});
        const std::string seed_one =
            generated("e.txt", {kind.name, "0.25", "e.txt", "--seed", "1"});
        // Compared as booleans: a failure printing megabytes of lines would bury the report.
        EXPECT_TRUE(first == again);
        EXPECT_FALSE(first == other);
        EXPECT_TRUE(unseeded == seed_one);
    }
}

// Past 4 MiB the file is made of several independently seeded pieces made on several threads:
// the joins must still be whole lines, a smaller file must be the start of a larger one, and the
// bytes must not depend on which thread finished first.
TEST_F(GenLines, LargerFilesJoinWholeLinesAndExtendSmallerOnes) {
    const std::string large = generated("large.txt", {"random", "9", "large.txt", "--seed", "5"});
    const std::string again = generated("again.txt", {"random", "9", "again.txt", "--seed", "5"});
    const std::string small = generated("small.txt", {"random", "4.5", "small.txt", "--seed", "5"});
    EXPECT_TRUE(large == again);
    ASSERT_LE(large.size(), std::size_t{9} << 20);
    EXPECT_GT(large.size() + 102, std::size_t{9} << 20);
    EXPECT_TRUE(large.starts_with(small));
    expect_random_shape(split_lines(large, "\r\n"));
    EXPECT_EQ(split_lines(large, "\r\n").size(),
              static_cast<std::size_t>(std::count(large.begin(), large.end(), '\n')));
}

TEST_F(GenLines, SizesBelowOneLineGiveAnEmptyFile) {
    for (const char* size : {"0", "0.000001"}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(generated("out.txt", {"dups", size, "out.txt"}).size(), 0u);
    }
}

TEST_F(GenLines, BadArgumentsFailWithAMessageAndWriteNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"random", "1"},
        {"shuffled", "1", "out.txt"},
        {"random", "lots", "out.txt"},
        {"random", "-1", "out.txt"},
        {"random", "1", "out.txt", "--seed"},
        {"random", "1", "out.txt", "--seed", "-3"},
        {"random", "1", "out.txt", "--crlf"},
        {"random", "1", "missing-folder/out.txt"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const program_result result = generate(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.errors.starts_with("gen_lines: ")) << result.errors;
        EXPECT_EQ(result.output, "");
        EXPECT_FALSE(testing_support::file_exists(folder + "/out.txt"));
    }
}

}  // namespace
