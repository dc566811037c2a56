// The benchmark data generator: its files are what every speed figure is measured on, so a
// kind that lost its shape, a broken last line or a seed that stopped mattering would make the
// figures meaningless without anyone noticing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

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

// Every line matches `pattern`; `shortest` and `longest` get the extremes of their lengths.
void expect_lines_match(const std::vector<std::string_view>& lines, const char* pattern,
                        std::size_t* shortest, std::size_t* longest) {
    const std::regex line_pattern(pattern);
    *shortest = SIZE_MAX;
    *longest = 0;
    for (const std::string_view line : lines) {
        ASSERT_TRUE(std::regex_match(line.begin(), line.end(), line_pattern)) << line;
        *shortest = std::min(*shortest, line.size());
        *longest = std::max(*longest, line.size());
    }
}

// Every line matches `pattern`, and their lengths span all of [shortest, longest].
void expect_lines_span(const std::vector<std::string_view>& lines, const char* pattern,
                       std::size_t shortest, std::size_t longest) {
    std::size_t low = 0, high = 0;
    expect_lines_match(lines, pattern, &low, &high);
    EXPECT_EQ(low, shortest);
    EXPECT_EQ(high, longest);
}

// Each kind's shape, checked over all lines of a file.
void expect_measures_shape(const std::vector<std::string_view>& lines) {
    std::size_t shortest = 0, longest = 0;
    expect_lines_match(lines,
                       "[0-9]{1,3}(\\.[0-9])?[KMGTk]?,[a-z0-9]+-[0-9]{1,2}(\\.[0-9]{1,3}){1,3}(~rc1|~beta2|a|-1|\\.orig)?,"
                       "(inf|nan|-?[0-9]\\.[0-9]{5}e[-+][0-9]{2}),[A-Za-z]{3,4}",
                       &shortest, &longest);
    // Every order the kind is for has values that differ, and the odd floats turn up.
    std::size_t suffixed = 0, specials = 0;
    for (const std::string_view line : lines) {
        if (line.find_first_of("KMGTk") < line.find(',')) ++suffixed;
        if (line.find(",inf,") != std::string_view::npos || line.find(",nan,") != std::string_view::npos) ++specials;
    }
    EXPECT_GT(suffixed, lines.size() / 2);
    EXPECT_GT(specials, 0u);
}

void expect_random_shape(const std::vector<std::string_view>& lines) {
    expect_lines_span(lines, "[ -~]+", 1, 100);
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

void expect_staircase_shape(const std::vector<std::string_view>& lines) {
    const std::regex step("(a*)b[ -~]{1,4}");
    std::set<std::size_t> runs;
    for (const std::string_view line : lines) {
        std::match_results<std::string_view::const_iterator> parts;
        ASSERT_TRUE(std::regex_match(line.begin(), line.end(), parts, step)) << line;
        runs.insert(static_cast<std::size_t>(parts.length(1)));
    }
    // Runs of every length from 0 to 250 (about eight lines each in this file).
    EXPECT_EQ(*runs.begin(), 0u);
    EXPECT_EQ(*runs.rbegin(), 250u);
    EXPECT_GT(runs.size(), 240u);
}

void expect_heads_shape(const std::vector<std::string_view>& lines) {
    std::size_t shortest = 0, longest = 0;
    expect_lines_match(lines,
                       "(https?://[a-z.]+/([a-z0-9]+/)*|/([a-z]+/)+|[a-z]+\\.([a-z]+\\.)+)"
                       "[a-z0-9]{4,12}",
                       &shortest, &longest);
    EXPECT_LE(longest, 132u);
    // In order, each line shares with a neighbour at least its root, and across the file the
    // shared heads take lengths all over 10 to 120 bytes; past them the lines differ.
    std::vector<std::string_view> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> common(sorted.size(), 0);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto [first, second] = std::mismatch(sorted[i - 1].begin(), sorted[i - 1].end(),
                                                   sorted[i].begin(), sorted[i].end());
        const auto same = static_cast<std::size_t>(first - sorted[i - 1].begin());
        common[i - 1] = std::max(common[i - 1], same);
        common[i] = same;
    }
    std::set<std::size_t> lengths;
    for (const std::size_t same : common) {
        ASSERT_GE(same, 10u);
        lengths.insert(same);
    }
    EXPECT_GT(lengths.size(), 60u);
    EXPECT_GE(*lengths.rbegin(), 100u);
    EXPECT_GE(std::set<std::string_view>(lines.begin(), lines.end()).size(), lines.size() * 99 / 100);
}

// Runs of '0' or '~' of every length from 0 to 300, in about half the lines a run of '-', then
// letters; the two bytes in about the odds they are drawn with.
void expect_runs_shape(const std::vector<std::string_view>& lines) {
    const std::regex line_pattern("(0*|~*)(-{0,40})[a-z]{2,10}");
    std::set<std::size_t> runs;
    std::size_t tildes = 0, inner = 0;
    for (const std::string_view line : lines) {
        std::match_results<std::string_view::const_iterator> parts;
        ASSERT_TRUE(std::regex_match(line.begin(), line.end(), parts, line_pattern)) << line;
        ASSERT_LE(parts.length(1), 300);
        runs.insert(static_cast<std::size_t>(parts.length(1)));
        if (line[0] == '~') ++tildes;
        if (parts.length(2) > 0) ++inner;
    }
    EXPECT_EQ(*runs.begin(), 0u);
    EXPECT_EQ(*runs.rbegin(), 300u);
    EXPECT_GT(runs.size(), 290u);
    EXPECT_NEAR(static_cast<double>(tildes) / static_cast<double>(lines.size()), 0.25, 0.05);
    EXPECT_NEAR(static_cast<double>(inner) / static_cast<double>(lines.size()), 0.5, 0.05);
}

// URLs of six hosts, 3 to 9 segments, then an item page or a query; in order, nearly every line
// shares its host and more with a neighbour, and the shared lengths spread over many values.
void expect_urls_shape(const std::vector<std::string_view>& lines) {
    std::size_t shortest = 0, longest = 0;
    expect_lines_match(lines, "https?://[a-z.-]+(:8080)?(/[a-z]{2,12}){3,9}(/item-[0-9]{6}\\.html|\\?id=[0-9]{1,5})",
                       &shortest, &longest);
    auto line_host_length = [](std::string_view line) { return line.find('/', 8); };
    std::set<std::string_view> hosts;
    for (const std::string_view line : lines) hosts.insert(line.substr(0, line_host_length(line)));
    EXPECT_EQ(hosts.size(), 6u);
    std::vector<std::string_view> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    std::set<std::size_t> lengths;
    std::size_t long_shared = 0;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto [first, second] = std::mismatch(sorted[i - 1].begin(), sorted[i - 1].end(),
                                                   sorted[i].begin(), sorted[i].end());
        const auto same = static_cast<std::size_t>(first - sorted[i - 1].begin());
        lengths.insert(same);
        if (same > line_host_length(sorted[i])) ++long_shared;
    }
    // Even in a small file nine lines in ten share a host and a segment or more with a neighbour.
    EXPECT_GT(long_shared, sorted.size() * 9 / 10);
    EXPECT_GT(lengths.size(), 40u);
}

void expect_dna_shape(const std::vector<std::string_view>& lines) {
    expect_lines_span(lines, "[ACGT]+", 20, 100);
}

void expect_digits_shape(const std::vector<std::string_view>& lines) {
    expect_lines_span(lines, "[0-9]+", 1, 20);
}

void expect_hugeline_shape(const std::vector<std::string_view>& lines) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(all_bytes_printable(lines[0]));
    EXPECT_EQ(std::set<char>(lines[0].begin(), lines[0].end()).size(), 95u);
}

void expect_nul_shape(const std::vector<std::string_view>& lines) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find_first_not_of('\0'), std::string_view::npos);
}

// A byte order mark, then ASCII bytes each followed by a zero byte; read back as bytes, the words
// kind's phrases.
void expect_utf16_shape(const std::vector<std::string_view>& lines) {
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines[0].starts_with("\xff\xfe"));
    std::vector<std::string> narrow;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = i == 0 ? lines[0].substr(2) : lines[i];
        ASSERT_EQ(line.size() % 2, 0u) << i;
        std::string& text = narrow.emplace_back();
        for (std::size_t j = 0; j < line.size(); j += 2) {
            ASSERT_EQ(line[j + 1], '\0') << i;
            text += line[j];
        }
    }
    expect_words_shape(std::vector<std::string_view>(narrow.begin(), narrow.end()));
}

void expect_sorted_shape(const std::vector<std::string_view>& lines) {
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

void expect_reversed_shape(const std::vector<std::string_view>& lines) {
    EXPECT_TRUE(std::is_sorted(lines.rbegin(), lines.rend()));
}

// Rising to the largest line, about halfway, then falling.
void expect_organpipe_shape(const std::vector<std::string_view>& lines) {
    const auto peak = std::max_element(lines.begin(), lines.end());
    EXPECT_TRUE(std::is_sorted(lines.begin(), peak + 1));
    EXPECT_TRUE(std::is_sorted(std::make_reverse_iterator(lines.end()),
                               std::make_reverse_iterator(peak)));
    const auto rising = static_cast<std::size_t>(peak - lines.begin());
    EXPECT_NEAR(static_cast<double>(rising), static_cast<double>(lines.size()) / 2, 2.0);
}

struct kind_case {
    const char* name;
    // Bounds how far short of the size a file may fall; 0 for the kinds of one line, which fill
    // the size exactly.
    std::size_t longest_line;
    void (*expect_shape)(const std::vector<std::string_view>&);
    bool utf16 = false;             // the line end is widened: each byte followed by a zero byte
    bool seeded = true;             // another seed gives other bytes
    bool random_reordered = false;  // the lines are the random kind's, in another order
};

const kind_case kind_cases[] = {
    {"random", 100, expect_random_shape},
    {"words", 77, expect_words_shape},
    {"logs", 110, expect_logs_shape},
    {"columns", 44, expect_columns_shape},
    {"measures", 64, expect_measures_shape},
    {"dups", 13, expect_dups_shape},
    {"staircase", 255, expect_staircase_shape},
    {"heads", 132, expect_heads_shape},
    {"runs", 350, expect_runs_shape},
    {"urls", 169, expect_urls_shape},
    {"dna", 100, expect_dna_shape},
    {"digits", 20, expect_digits_shape},
    {"hugeline", 0, expect_hugeline_shape},
    {"nul", 0, expect_nul_shape, false, false},
    {"utf16", 2 + 2 * 77, expect_utf16_shape, true},
    {"sorted", 100, expect_sorted_shape, false, true, true},
    {"reversed", 100, expect_reversed_shape, false, true, true},
    {"organpipe", 100, expect_organpipe_shape, false, true, true},
};

const kind_case& kind_named(std::string_view name) {
    return *std::find_if(std::begin(kind_cases), std::end(kind_cases),
                         [name](const kind_case& kind) { return kind.name == name; });
}

std::string line_end_of(const kind_case& kind, bool lf) {
    const std::string narrow = lf ? "\n" : "\r\n";
    if (!kind.utf16) return narrow;
    std::string wide;
    for (const char c : narrow) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

std::vector<std::string_view> sorted_lines(std::string_view text, std::string_view line_end) {
    std::vector<std::string_view> lines = split_lines(text, line_end);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class GenLines : public testing_support::folder_test {
protected:
    program_result generate(const std::vector<std::string>& arguments) {
        return testing_support::run_program(ROWSIFT_GEN_LINES, arguments, folder);
    }
    // Runs the generator and returns the bytes of `output`, which must be one of the arguments.
    std::string generated(const std::string& output, const std::vector<std::string>& arguments) {
        const program_result result = generate(arguments);
        EXPECT_EQ(result.status, 0) << result.errors;
        return testing_support::read_file(folder + "/" + output);
    }

    // The checks every kind's file passes at `size` bytes, written with `arguments` ("out.txt"),
    // whatever its line end; returns its lines.
    std::vector<std::string_view> expect_kind_file(const kind_case& kind, std::string_view text,
                                                   std::size_t size, bool lf,
                                                   std::vector<std::string> arguments) {
        const std::string line_end = line_end_of(kind, lf);
        EXPECT_TRUE(text.ends_with(line_end));
        if (kind.longest_line == 0) {
            EXPECT_EQ(text.size(), size);
        } else {
            EXPECT_LE(text.size(), size);
            EXPECT_GT(text.size() + kind.longest_line + line_end.size(), size);
        }
        const std::vector<std::string_view> lines = split_lines(text, line_end);
        kind.expect_shape(lines);
        if (kind.random_reordered) {
            arguments[0] = "random";
            arguments[2] = "random.txt";
            const std::string random = generated("random.txt", arguments);
            EXPECT_TRUE(sorted_lines(text, line_end) == sorted_lines(random, line_end));
        }
        return lines;
    }
};

// 0.25 MiB: enough lines for every shape check, small enough that all kinds run in milliseconds.
constexpr std::size_t small_size = 262'144;

TEST_F(GenLines, EachKindHasItsShapeInWholeCrLfLines) {
    for (const kind_case& kind : kind_cases) {
        SCOPED_TRACE(kind.name);
        const std::vector<std::string> arguments = {kind.name, "0.25", "out.txt"};
        const std::string text = generated("out.txt", arguments);
        const std::vector<std::string_view> lines =
            expect_kind_file(kind, text, small_size, false, arguments);
        // Every LF belongs to a CR LF, and no CR stands anywhere else.
        std::size_t lf = 0, cr = 0;
        for (const char c : text) {
            lf += c == '\n';
            cr += c == '\r';
        }
        EXPECT_EQ(lf, lines.size());
        EXPECT_EQ(cr, lines.size());
    }
}

TEST_F(GenLines, LfOptionEndsEveryLineWithLfAlone) {
    for (const kind_case& kind : kind_cases) {
        SCOPED_TRACE(kind.name);
        const std::vector<std::string> arguments = {kind.name, "0.25", "out.txt", "--lf"};
        const std::string text = generated("out.txt", arguments);
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(expect_kind_file(kind, text, small_size, true, arguments).size(),
                  static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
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
        EXPECT_EQ(first == other, !kind.seeded);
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

// The one-line kinds are made in chunks too: the line must run on across their joins, with its
// line end wherever the size puts it, here split between two chunks (4 MiB + 1 byte).
TEST_F(GenLines, OneLineKindsFillTheSizeAcrossChunks) {
    constexpr std::size_t size = (std::size_t{4} << 20) + 1;
    for (const kind_case& kind : kind_cases) {
        if (kind.longest_line != 0) continue;
        SCOPED_TRACE(kind.name);
        const std::vector<std::string> arguments = {kind.name, "4.00000095367431640625", "out.txt"};
        expect_kind_file(kind, generated("out.txt", arguments), size, false, arguments);
    }
}

// Lines made in several chunks on several threads, gathered in memory and sorted there.
TEST_F(GenLines, SortedKindSortsAllChunksLines) {
    const std::vector<std::string> arguments = {"sorted", "9", "out.txt", "--seed", "5"};
    const std::string text = generated("out.txt", arguments);
    expect_kind_file(kind_named("sorted"), text, std::size_t{9} << 20, false, arguments);
}

TEST_F(GenLines, SizesBelowOneLineGiveAnEmptyFile) {
    // A byte order mark alone (2 bytes for utf16) would be no line either, nor would half a
    // line end (1 byte for hugeline).
    const std::vector<std::vector<std::string>> cases = {
        {"dups", "0"},          {"dups", "0.000001"},  {"hugeline", "0.000001"},
        {"utf16", "0.0000019073486328125"}, {"sorted", "0.000001"},
    };
    for (const std::vector<std::string>& size : cases) {
        SCOPED_TRACE(size[0] + " " + size[1]);
        EXPECT_EQ(generated("out.txt", {size[0], size[1], "out.txt"}).size(), 0u);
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
