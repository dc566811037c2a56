// Temporary runs damaged while the sort runs, end to end: a bit flipped near the storage's start,
// middle or end, or its end cut off, the moment the program first reads its runs back (a library
// preloaded into it does the damage: run_damage_shim.cpp), in runs stored as written (random
// text, and text that packs under a budget near its size) and in packed ones (text that packs,
// under a budget far below it). Both programs fail with their message and status and never write the
// damaged lines: a file sorted in place is left as it was, a new output is not made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "external/temporary_storage.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::program_result;
using testing_support::read_file;
using testing_support::write_file;

// Lines of a few keys and shared filler, which pack well: their runs are packed where the budget
// is far below them.
std::string packing_text(std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string text;
    while (text.size() < bytes) {
        text += "record " + std::to_string(random() % 20000) + " state=";
        text.append(10 + random() % 30, static_cast<char>('a' + random() % 4));
        text += '\n';
    }
    return text;
}

class RunChecksumTest : public testing_support::folder_test {
protected:
    void SetUp() override {
        folder_test::SetUp();
        char real[PATH_MAX];
        ASSERT_NE(realpath(testing_support::make_temporary_folder().c_str(), real), nullptr);
        spill = real;
    }
    void TearDown() override {
        testing_support::remove_tree(spill);
        folder_test::TearDown();
    }

    // Runs `program` with `arguments` in the test's folder, the damage `how` done to its runs
    // (none when empty) as it first reads them back from the spill folder.
    program_result run_damaged(const std::string& program, const std::vector<std::string>& arguments,
                               const std::string& how, const std::string& budget) {
        std::vector<std::string> command = {
            "LD_PRELOAD=" RUN_DAMAGE_SHIM,
            "RUN_DAMAGE_FOLDER=" + spill,
            "RUN_DAMAGE=" + how,
            "RUN_DAMAGE_STRIPES=" + std::to_string(external::storage_stripes) + ":" +
                std::to_string(external::storage_stripe_bytes),
            "RUN_DAMAGE_REPORT=" + path("damage.log"),
            "TMPDIR=" + spill,
            "ROWSIFT_MEMORY=" + budget,
            program,
        };
        command.insert(command.end(), arguments.begin(), arguments.end());
        unlink(path("damage.log").c_str());
        return testing_support::run_program("/usr/bin/env", command, folder);
    }

    std::string spill;
};

struct damage_case {
    const char* how;
    const char* what;
};

const damage_case damages[] = {
    {"flip-first", "a bit flipped in the first block"},
    {"flip-middle", "a bit flipped in the middle of a block"},
    {"flip-last", "a bit flipped in the last block"},
    {"cut", "the last block cut short"},
};

// How a program is run on the input "in.txt": the output it names (none: standard output), and
// the budget it sorts under.
struct program_case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::string output;
    std::string budget;
};

TEST_F(RunChecksumTest, ADamagedRunFailsTheSortAndLeavesTheOutputAsItWas) {
#ifdef ROWSIFT_UNDER_SANITIZER
    GTEST_SKIP() << "a preloaded library would come before the sanitizers' runtime";
#endif
    const std::string text_of[] = {testing_support::noise_lines(std::size_t{6} << 20, 1), packing_text(std::size_t{6} << 20, 2)};
    // Under a small budget the runs are merged in passes, the first of them reading the runs while
    // the sort goes on; under a larger one only the final merge reads them, into the output.
    const std::vector<program_case> programs = {
        {"rowsift in place, merged in passes", ROWSIFT_BINARY, {"in.txt", "in.txt"}, "in.txt", "256K"},
        {"rowsift into a new file", ROWSIFT_BINARY, {"in.txt", "out.txt"}, "out.txt", "24M"},
        {"rowsort in place", ROWSORT_BINARY, {"-S", "24M", "-o", "in.txt", "in.txt"}, "in.txt", "24M"},
        {"rowsort -u into a new file, merged in passes", ROWSORT_BINARY, {"-u", "-S", "256K", "-o", "out.txt", "in.txt"},
         "out.txt", "256K"},
        {"rowsort --debug to standard output", ROWSORT_BINARY, {"--debug", "-S", "24M", "in.txt"}, "", "24M"},
    };
    for (const std::string& text : text_of) {
        for (const program_case& p : programs) {
            for (const damage_case& d : damages) {
                SCOPED_TRACE(std::string(&text == &text_of[0] ? "random text, " : "packing text, ") + p.name + ": " +
                             d.what);
                write_file(path("in.txt"), text);
                unlink(path("out.txt").c_str());
                const program_result result = run_damaged(p.program, p.arguments, d.how, p.budget);
                ASSERT_TRUE(file_exists(path("damage.log"))) << "no damage was done: " << result.output << result.errors;
                if (p.program == ROWSIFT_BINARY) {
                    EXPECT_EQ(result.status, 1) << result.output;
                    const std::string message = "Failed to read temporary file in " + spill + "!\n";
                    ASSERT_GE(result.output.size(), message.size()) << result.output;
                    EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message) << result.output;
                } else {
                    EXPECT_EQ(result.status, 2);
                    // --debug says first which rules order the text.
                    const std::string message = "rowsort: read failed: " + spill + ": damaged temporary file\n";
                    ASSERT_GE(result.errors.size(), message.size()) << result.errors;
                    EXPECT_EQ(result.errors.substr(result.errors.size() - message.size()), message) << result.errors;
                }
                if (p.output.empty()) {
                    EXPECT_EQ(result.output, "") << "lines were written";
                } else if (p.output == "in.txt") {
                    EXPECT_TRUE(read_file(path("in.txt")) == text) << "the input was changed";
                } else {
                    EXPECT_FALSE(file_exists(path(p.output))) << "an output was made";
                }
                EXPECT_EQ(testing_support::folder_listing(spill), "");
            }
            // Undamaged, the same run sorts: the damage alone fails it.
            SCOPED_TRACE(p.name);
            write_file(path("in.txt"), text);
            unlink(path("out.txt").c_str());
            const program_result result = run_damaged(p.program, p.arguments, "", p.budget);
            EXPECT_EQ(result.status, 0) << result.output << result.errors;
            if (!p.output.empty()) {
                EXPECT_TRUE(file_exists(path(p.output)));
            } else {
                EXPECT_NE(result.output, "");
            }
        }
    }
}

}  // namespace
