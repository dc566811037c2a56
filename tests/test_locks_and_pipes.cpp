// The built programs where their input's lock meets their output's, and where the reader of the
// sorted lines goes away. A file sorted into itself must end, whatever way it was read (empty,
// only line ends, no last line end, in chunks) and even when letting go of its lock fails; two
// runs that swap two files must not wait on each other. A reader that quits ends a run by SIGPIPE
// when the run was started with SIGPIPE at its default, and is a write error, told, when the run
// was started with it ignored. Every run that could hang has a time limit, so that a hang fails
// the test.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::is_success_output;
using testing_support::progress_through_sorting;
using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

const char* const shell = "/bin/bash";
// Killed, not asked to stop: a run replacing a file holds the stop signals until it is done.
const std::vector<std::string> time_limit = {"/usr/bin/timeout", "-s", "KILL", "10"};

// `command` with the time limit in front.
std::vector<std::string> limited(const std::vector<std::string>& command) {
    std::vector<std::string> all = time_limit;
    all.insert(all.end(), command.begin(), command.end());
    return all;
}

program_result run_limited(const std::vector<std::string>& command, const std::string& folder) {
    const std::vector<std::string> all = limited(command);
    return run_program(all[0], std::vector<std::string>(all.begin() + 1, all.end()), folder);
}

// `command` traced by strace (following its threads) with `options` (injections), time-limited
// inside the trace so that the program itself is killed when it hangs.
program_result run_traced(const std::vector<std::string>& options, const std::vector<std::string>& command,
                          const std::string& folder) {
    std::vector<std::string> arguments = {"-f", "-o", "/dev/null"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const std::vector<std::string> program = limited(command);
    arguments.insert(arguments.end(), program.begin(), program.end());
    // The shared runner: a sanitized build's leak check cannot run under ptrace, and is put off.
    return testing_support::run_strace(arguments, folder);
}

class LocksTest : public testing_support::folder_test {};

// An input sorted into itself, by both programs, by each way a file is read: the run ends, and
// the file holds the sorted lines (still nothing, for an empty one).
TEST_F(LocksTest, AFileSortedIntoItselfEnds) {
    std::string many;
    std::mt19937 random(3);
    while (many.size() < (std::size_t{1} << 20)) many += std::to_string(random()) + "\n";
    struct sorting_case {
        const char* name;
        std::string content;
        std::vector<std::string> command;  // "f.txt" is the file
        std::string sorted;
    };
    const std::string rowsift = ROWSIFT_BINARY;
    const std::string rowsort = ROWSORT_BINARY;
    const std::vector<sorting_case> cases = {
        {"empty", "", {rowsift, "f.txt", "f.txt"}, ""},
        {"empty, in chunks", "", {"/usr/bin/env", "ROWSIFT_MEMORY=64K", rowsift, "f.txt", "f.txt"}, ""},
        {"empty, rowsort", "", {rowsort, "-o", "f.txt", "f.txt"}, ""},
        {"only line ends", "\n\n\n", {rowsift, "f.txt", "f.txt"}, "\r\n\r\n\r\n"},
        {"no last line end", "b\na", {rowsift, "f.txt", "f.txt"}, "a\r\nb\r\n"},
        {"in chunks", many, {"/usr/bin/env", "ROWSIFT_MEMORY=64K", rowsift, "f.txt", "f.txt"},
         testing_support::stable_sorted_output(many)},
    };
    for (const sorting_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("f.txt"), c.content);
        const program_result result = run_limited(c.command, folder);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 0) << result.output << result.errors;
        EXPECT_TRUE(read_file(path("f.txt")) == c.sorted);
    }
}

// Two runs that swap two empty files, at once: each holds its input while the other wants it as
// its output. strace holds each run a moment after it has taken its input's lock, so that both
// hold one before either asks for its output's.
TEST_F(LocksTest, TwoRunsSwappingTwoEmptyFilesBothEnd) {
    if (testing_support::usable_strace().empty()) GTEST_SKIP() << "needs strace allowed to trace (ptrace)";
    write_file(path("a.txt"), "");
    write_file(path("b.txt"), "");
    const auto traced = [](const std::string& from, const std::string& to) {
        // A sanitized build's leak check cannot run under ptrace.
        std::string line = testing_support::usable_strace() + " -f -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -e trace=flock"
                           " -e inject=flock:delay_exit=300000:when=1";
        for (const std::string& part : limited({ROWSIFT_BINARY, from, to})) line += " '" + part + "'";
        return line + " >/dev/null 2>&1";
    };
    const program_result result = run_program(
        shell, {"-c", traced("a.txt", "b.txt") + " & " + traced("b.txt", "a.txt") + "; second=$?; wait $!; echo $? $second"},
        folder);
    EXPECT_EQ(result.output, "0 0\n");
    EXPECT_EQ(read_file(path("a.txt")), "");
    EXPECT_EQ(read_file(path("b.txt")), "");
}

// Letting go of the input's lock fails (the second flock of the run is its unlock): the run still
// ends, by putting a fresh descriptor in place of the locked one; when that cannot be had either,
// it says the input could not be read, and leaves the file as it was.
TEST_F(LocksTest, AFailedUnlockNeitherHangsNorIsIgnored) {
    if (testing_support::usable_strace().empty()) GTEST_SKIP() << "needs strace allowed to trace (ptrace)";
    const std::vector<std::string> failed_unlock = {"-e", "trace=flock,dup3", "-e", "inject=flock:error=EIO:when=2"};
    for (const std::string& content : {std::string(), std::string("b\na\n")}) {
        SCOPED_TRACE("'" + content + "'");
        write_file(path("f.txt"), content);
        const program_result unlocked = run_traced(failed_unlock, {ROWSIFT_BINARY, "f.txt", "f.txt"}, folder);
        EXPECT_EQ(unlocked.signal, 0);
        EXPECT_EQ(unlocked.status, 0) << unlocked.output;
        EXPECT_TRUE(content.empty() || is_success_output(unlocked.output, "f.txt", 2)) << unlocked.output;
        EXPECT_EQ(read_file(path("f.txt")), content.empty() ? "" : "a\r\nb\r\n");

        write_file(path("f.txt"), content);
        std::vector<std::string> no_fresh_descriptor = failed_unlock;
        no_fresh_descriptor.insert(no_fresh_descriptor.end(), {"-e", "inject=dup3:error=EBADF"});
        const program_result refused = run_traced(no_fresh_descriptor, {ROWSIFT_BINARY, "f.txt", "f.txt"}, folder);
        EXPECT_EQ(refused.signal, 0);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.output, "Reading f.txt...\nFailed to read input file!\n" + std::string(testing_support::usage_text));
        EXPECT_EQ(read_file(path("f.txt")), content);
    }
}

// How a run into a reader that quits after one byte (`| head -c1`) ended: its status as the shell
// tells it (128 + the signal that ended it) and what it wrote on standard error.
struct quitting_reader_run {
    std::string status;
    std::string errors;
};

// Runs `command` in `folder`, started with SIGPIPE ignored or at its default, with its sorted
// lines into `| head -c1`, or, given `fifo`, into head -c1 reading the FIFO of that name (which
// the command names as its output).
quitting_reader_run run_into_quitting_reader(const std::vector<std::string>& command, bool pipes_ignored,
                                             const std::string& folder, const std::string& fifo = "") {
    std::string line;
    if (!fifo.empty()) line = "mkfifo '" + fifo + "' && { head -c1 '" + fifo + "' >/dev/null & } && ";
    for (const std::string& part : command) line += "'" + part + "' ";
    line += fifo.empty() ? "2>errors.txt | head -c1 >/dev/null; echo ${PIPESTATUS[0]}"
                         : "2>errors.txt; echo $?; wait; rm '" + fifo + "'";
    const program_result result = run_program(shell, {"-c", line}, folder, [pipes_ignored] {
        signal(SIGPIPE, pipes_ignored ? SIG_IGN : SIG_DFL);
    });
    return {result.output, read_file(folder + "/errors.txt")};
}

// Far more than a pipe holds, and more than a budget of 8 MiB sorts in memory: the reader goes away
// at the first write of the lines, or in the middle of the last merge.
class QuittingReaderTest : public testing_support::folder_test, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        folder_test::SetUp();
        std::string input;
        std::mt19937 random(11);
        while (input.size() < (std::size_t{12} << 20)) input += std::to_string(random()) + "\n";
        write_file(path("in.txt"), input);
    }
    bool pipes_ignored() const { return GetParam(); }
};

// rowsift: started with SIGPIPE at its default, the run ends by it, saying nothing; started with
// it ignored, the lost reader is a failed write, told where the messages go, status 1.
TEST_P(QuittingReaderTest, RowsiftEndsByTheSignalOrSaysTheWriteFailed) {
    for (const char* memory : {"ROWSIFT_MEMORY=1G", "ROWSIFT_MEMORY=8M"}) {
        SCOPED_TRACE(memory);
        const quitting_reader_run run =
            run_into_quitting_reader({"/usr/bin/env", memory, ROWSIFT_BINARY, "in.txt", "/dev/stdout"}, pipes_ignored(), folder);
        EXPECT_EQ(run.status, pipes_ignored() ? "1\n" : std::to_string(128 + SIGPIPE) + "\n");
        EXPECT_EQ(run.errors, progress_through_sorting("in.txt") + "Saving...\n" +
                                  (pipes_ignored() ? "Failed to write output file!\n" : ""));
    }
}

// rowsort as GNU sort: the same status, and the same messages naming itself (a failed write, then
// "write error", status 2, where SIGPIPE was ignored), for standard output as it is, named with
// -o, a FIFO whose name a message quotes, and written annotated by --debug.
TEST_P(QuittingReaderTest, RowsortEndsAsGnuSortDoes) {
    const std::string fifo = "sorted lines";
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-S", "8M"}, {"-o", "/dev/stdout"}, {"-S", "8M", "-o", "/dev/stdout"}, {"-o", fifo},
        {"--debug"}, {"-S", "8M", "--debug"},
    };
    for (const std::vector<std::string>& options : option_sets) {
        std::string shown;
        for (const std::string& option : options) shown += " " + option;
        SCOPED_TRACE("sort" + shown);
        const auto run = [&](const char* program) {
            std::vector<std::string> command = {"/usr/bin/env", "LC_ALL=C", program};
            command.insert(command.end(), options.begin(), options.end());
            command.emplace_back("in.txt");
            const bool into_fifo = options.size() == 2 && options[1] == fifo;
            return run_into_quitting_reader(command, pipes_ignored(), folder, into_fifo ? fifo : "");
        };
        const quitting_reader_run ours = run(ROWSORT_BINARY);
        // Found on the PATH, so that it names itself "sort".
        const quitting_reader_run theirs = run("sort");
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.errors, std::regex_replace(theirs.errors, std::regex("(^|\n)sort: "), "$1rowsort: "));
        EXPECT_EQ(ours.errors.find("rowsort: write error\n") != std::string::npos, pipes_ignored()) << ours.errors;
    }
}

INSTANTIATE_TEST_SUITE_P(SigpipeAtStart, QuittingReaderTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& ignored) { return ignored.param ? "Ignored" : "Default"; });

}  // namespace
