// The built program, run on files in a temporary folder: what it prints, its status, and what it
// leaves on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_runner.h"

namespace {

using testing_support::file_exists;
using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_rowsift;
using testing_support::usage_text;
using testing_support::write_file;

const std::string unsorted = "pear\r\nApple\r\nfig\r\napple\r\n";
const std::string sorted_exact = "Apple\r\napple\r\nfig\r\npear\r\n";

std::string progress_through_sorting(const std::string& input_name) {
    return "Reading " + input_name + "...\nCounting...\nAllocating...\nPointers...\nSorting...\n";
}

// The timing line is the one part that depends on the clock.
void expect_success(const program_result& result, const std::string& input_name, unsigned long long lines) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    const std::regex expected(std::regex_replace(progress_through_sorting(input_name) + "Saving...\n",
                                                 std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              "Time to sort " + std::to_string(lines) + " lines was [0-9]+ seconds\n");
    EXPECT_TRUE(std::regex_match(result.output, expected)) << result.output;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing_support::make_temporary_folder();
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { testing_support::remove_tree(folder); }
    std::string path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

TEST_F(ProgramTest, NoArgumentsPrintsTheUsageTextAndSucceeds) {
    const program_result result = run_rowsift({}, folder);
    EXPECT_EQ(result.output, usage_text);
    EXPECT_EQ(result.status, 0);
}

TEST_F(ProgramTest, SortsIntoANewFileAndReportsEachPhase) {
    write_file(path("in.txt"), unsorted);
    const program_result result = run_rowsift({"in.txt", "out.txt"}, folder);
    expect_success(result, "in.txt", 4);
    EXPECT_EQ(read_file(path("out.txt")), sorted_exact);
    EXPECT_EQ(read_file(path("in.txt")), unsorted);
}

TEST_F(ProgramTest, WarningsComeFirstAndTheRunGoesOn) {
    write_file(path("in.txt"), "b\r\nB\r\na\r\n");
    const program_result result = run_rowsift({"-fi", "-lx", "in.txt", "out.txt"}, folder);
    const std::string warnings =
        "'-f' option expected integer, default of 1 is assumed.\n'-l' option expected integer, no default.\n";
    ASSERT_EQ(result.output.substr(0, warnings.size()), warnings);
    EXPECT_EQ(result.status, 0);
    // -fi left case-blind order off; -lx left key_length 0, so all lines compare equal.
    EXPECT_EQ(read_file(path("out.txt")).size(), 9u);
}

TEST_F(ProgramTest, OptionsSelectTheRule) {
    struct option_case {
        std::vector<std::string> options;
        std::string input;
        std::string output;
    };
    const std::vector<option_case> cases = {
        {{"-i"}, "b\r\nA\r\nc\r\n", "A\r\nb\r\nc\r\n"},
        {{"/i"}, "b\r\nA\r\nc\r\n", "A\r\nb\r\nc\r\n"},
        {{"-f3"}, "xxc\r\nyya\r\nzzb\r\nq\r\n", "yya\r\nzzb\r\nxxc\r\nq\r\n"},
        {{"-f2", "-l1"}, "zb9\r\nya1\r\n", "ya1\r\nzb9\r\n"},
        {{"-if2l2"}, "xBq\r\nyaz\r\n", "yaz\r\nxBq\r\n"},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        write_file(path("in.txt"), c.input);
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"in.txt", "out.txt"});
        const program_result result = run_rowsift(arguments, folder);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(path("out.txt")), c.output);
    }
}

// Each failure: its message, whether the usage text follows, status 1, no timing line, and
// whether a file of the output name exists afterwards.
TEST_F(ProgramTest, FailuresReportTheirMessageAndLeaveFilesAlone) {
    write_file(path("in.txt"), unsorted);
    mkdir(path("dir").c_str(), 0755);
    struct failure_case {
        const char* name;
        std::vector<std::string> arguments;
        std::string output;
    };
    const std::string no_input = std::string("Failed to open input file!\n") + usage_text;
    const std::string no_output =
        progress_through_sorting("in.txt") + "Could not open output file!\n" + usage_text;
    const std::vector<failure_case> cases = {
        {"only options", {"-i"}, no_input},
        {"missing input", {"missing.txt", "out.txt"}, no_input},
        {"input is a directory", {"dir", "out.txt"}, no_input},
        {"empty input name", {"", "out.txt"}, no_input},
        {"no output name", {"in.txt"}, no_output},
        {"empty output name", {"in.txt", ""}, no_output},
        {"output folder missing", {"in.txt", "nowhere/out.txt"}, no_output},
        {"output is a directory", {"in.txt", "dir"}, no_output},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        const program_result result = run_rowsift(c.arguments, folder);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.status, 1);
        EXPECT_FALSE(file_exists(path("out.txt")));
        EXPECT_EQ(read_file(path("in.txt")), unsorted);
    }
}

// An empty file, and a device that is read to its end at once.
TEST_F(ProgramTest, AnEmptyInputIsAnEmptyOutputNotAFailure) {
    write_file(path("empty.txt"), "");
    for (const char* input : {"empty.txt", "/dev/null"}) {
        for (const char* output : {"new.txt", "old.txt"}) {
            SCOPED_TRACE(std::string(input) + " into " + output);
            unlink(path("new.txt").c_str());
            write_file(path("old.txt"), "old content\r\n");
            const program_result result = run_rowsift({input, output}, folder);
            EXPECT_EQ(result.output, progress_through_sorting(input) + "Saving...\n");
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(file_exists(path(output)));
            EXPECT_EQ(read_file(path(output)), "");
        }
    }
}

TEST_F(ProgramTest, AFailedWriteIsReportedNotPassedOffAsSuccess) {
    write_file(path("in.txt"), unsorted);
    const program_result result = run_rowsift({"in.txt", "/dev/full"}, folder);
    EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Saving...\nFailed to write output file!\n");
    EXPECT_EQ(result.status, 1);
}

TEST_F(ProgramTest, ReplacesTheInputInPlaceByAnyNameThatLeadsToIt) {
    mkdir(path("sub").c_str(), 0755);
    struct in_place_case {
        const char* name;
        std::string input_name;
        std::string output_name;
    };
    const std::vector<in_place_case> cases = {
        {"same name", "in.txt", "in.txt"},
        {"another path", "in.txt", "sub/../in.txt"},
        {"absolute path", path("in.txt"), path("in.txt")},
        {"hard link", "in.txt", "link.txt"},
    };
    for (const in_place_case& c : cases) {
        SCOPED_TRACE(c.name);
        // LF-only content makes the file grow, and a larger old file must be cut to size.
        write_file(path("in.txt"), "pear\nApple\nfig\napple\n");
        chmod(path("in.txt").c_str(), 0640);
        unlink(path("link.txt").c_str());
        ASSERT_EQ(link(path("in.txt").c_str(), path("link.txt").c_str()), 0);
        struct stat before {};
        stat(path("in.txt").c_str(), &before);

        const program_result result = run_rowsift({c.input_name, c.output_name}, folder);
        expect_success(result, c.input_name, 4);
        EXPECT_EQ(read_file(path("in.txt")), sorted_exact);
        EXPECT_EQ(read_file(path("link.txt")), sorted_exact);  // the same file, not a new one
        struct stat after {};
        stat(path("in.txt").c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(after.st_mode & 0777, 0640u);
    }
}

// A pipe cannot be written at offsets: a large output through one must still come out whole and
// in order, between "Saving..." and the timing line.
TEST_F(ProgramTest, ALargeOutputThroughAPipeComesOutInOrder) {
    std::mt19937_64 random(99);
    std::vector<std::string> lines;
    std::string input;
    while (input.size() < (std::size_t{18} << 20)) {
        std::string line(1 + random() % 60, 'a');
        for (char& c : line) c = static_cast<char>('a' + random() % 26);
        input += line + "\n";
        lines.push_back(std::move(line));
    }
    write_file(path("in.txt"), input);
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line + "\r\n";

    const program_result result = run_rowsift({"in.txt", "/dev/stdout"}, folder);
    EXPECT_EQ(result.status, 0);
    const std::string head = progress_through_sorting("in.txt") + "Saving...\n";
    ASSERT_GT(result.output.size(), head.size() + sorted.size());
    EXPECT_EQ(result.output.substr(0, head.size()), head);
    EXPECT_TRUE(result.output.substr(head.size(), sorted.size()) == sorted);
    EXPECT_TRUE(std::regex_match(result.output.substr(head.size() + sorted.size()),
                                 std::regex("Time to sort " + std::to_string(lines.size()) + " lines was [0-9]+ seconds\n")));
}

TEST_F(ProgramTest, ALongerOldOutputIsCutToTheNewSize) {
    write_file(path("in.txt"), "b\r\na\r\n");
    write_file(path("out.txt"), std::string(10000, 'x'));
    expect_success(run_rowsift({"in.txt", "out.txt"}, folder), "in.txt", 2);
    EXPECT_EQ(read_file(path("out.txt")), "a\r\nb\r\n");
}

// A size limit below the sorted size: the run must stop before overwriting a byte, whether the
// file would grow (bare LFs) or keep its size (CR LF).
TEST_F(ProgramTest, AFileSizeLimitStopsTheRewriteBeforeAnyByteChanges) {
    const std::string crlf_input = std::string(3000, 'b') + "\r\n" + std::string(3000, 'a') + "\r\n";
    const std::string lf_input = std::string(3000, 'b') + "\n" + std::string(3000, 'a') + "\n";
    for (const std::string& input : {crlf_input, lf_input}) {
        write_file(path("in.txt"), input);
        const program_result result = run_rowsift({"in.txt", "in.txt"}, folder, [] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Saving...\nFailed to write output file!\n");
        EXPECT_EQ(read_file(path("in.txt")), input);
    }
}

// With SIGXFSZ at its default the limit kills the process, still before any byte changes; what
// it printed up to then must have reached the pipe, which only holds if each line is flushed.
TEST_F(ProgramTest, AKillingSizeLimitLeavesTheFileWholeAndTheProgressShown) {
    const std::string input = std::string(3000, 'b') + "\n" + std::string(3000, 'a') + "\n";
    write_file(path("in.txt"), input);
    const program_result result = run_rowsift({"in.txt", "in.txt"}, folder, [] {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(result.signal, SIGXFSZ);
    EXPECT_EQ(result.output, progress_through_sorting("in.txt") + "Saving...\n");
    EXPECT_EQ(read_file(path("in.txt")), input);
}

}  // namespace
