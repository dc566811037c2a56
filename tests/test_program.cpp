// The built program, run on files in a temporary folder: what it prints, its status, and what it
// leaves on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::program_result;
using testing_support::progress_through_sorting;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_rowsift;
using testing_support::usage_text;
using testing_support::write_file;

const std::string unsorted = "pear\r\nApple\r\nfig\r\napple\r\n";
const std::string sorted_exact = "Apple\r\napple\r\nfig\r\npear\r\n";

// The timing line is the one part that depends on the clock.
void expect_success(const program_result& result, const std::string& input_name, unsigned long long lines) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    const std::regex expected(std::regex_replace(progress_through_sorting(input_name) + "Saving...\n",
                                                 std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              "Time to sort " + std::to_string(lines) + " lines was [0-9]+ seconds\n");
    EXPECT_TRUE(std::regex_match(result.output, expected)) << result.output;
}

using ProgramTest = testing_support::folder_test;

TEST_F(ProgramTest, NoArgumentsPrintsTheUsageTextAndSucceeds) {
    const program_result result = run_rowsift({}, folder);
    EXPECT_EQ(result.output, usage_text);
    EXPECT_EQ(result.status, 0);
}

// --help and --version each alone; with anything beside them they are option groups as ever
// (--version holds an i, so the sort is case-blind).
TEST_F(ProgramTest, HelpAndVersionAloneAnswerAndSucceed) {
    EXPECT_EQ(run_rowsift({"--help"}, folder).output, usage_text);
    EXPECT_EQ(run_rowsift({"--help"}, folder).status, 0);
    const program_result version = run_rowsift({"--version"}, folder);
    EXPECT_EQ(version.output, std::string("rowsift ") + ROWSIFT_VERSION + "\n");
    EXPECT_EQ(version.status, 0);
    write_file(path("in.txt"), "b\r\nB\r\na\r\n");
    const program_result sorted = run_rowsift({"--version", "in.txt", "out.txt"}, folder);
    EXPECT_EQ(sorted.status, 0) << sorted.output;
    EXPECT_EQ(read_file(path("out.txt")), "a\r\nb\r\nB\r\n");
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
// in order. Named as /dev/stdout, the output is descriptor 1 itself, which then carries the lines
// alone; every progress line goes to standard error.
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
    EXPECT_TRUE(result.output == sorted) << result.output.size() << " bytes, expected " << sorted.size();
    const std::string head = progress_through_sorting("in.txt") + "Saving...\n";
    EXPECT_EQ(result.errors.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(result.errors.substr(std::min(head.size(), result.errors.size())),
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

// With SIGXFSZ at its default the limit kills the process as the copy's room is reserved, before
// any byte changes; what it printed up to then must have reached the pipe, which only holds if
// each line is flushed.
TEST_F(ProgramTest, AKillingSizeLimitLeavesTheFileWholeAndTheProgressShown) {
    const std::string input = std::string(3000, 'b') + "\n" + std::string(3000, 'a') + "\n";
    write_file(path("in.txt"), input);
    const program_result result = run_rowsift({"in.txt", "in.txt"}, folder, [] {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(result.signal, SIGXFSZ);
    EXPECT_EQ(result.output, progress_through_sorting("in.txt"));
    EXPECT_EQ(read_file(path("in.txt")), input);
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) return names;
    while (dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(entries);
    std::sort(names.begin(), names.end());
    return names;
}

// An extended attribute's raw bytes, or "(none)".
std::string attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
}

bool run_tool(const char* tool, const std::vector<std::string>& arguments, const std::string& folder) {
    return access(tool, X_OK) == 0 && run_program(tool, arguments, folder).status == 0;
}

// An in-place sort of a file with one link renames a complete new copy over it: the name gets a
// new inode, which carries the old owner, group, mode (set-id bits included), ACL and user
// attributes, and loses an ACL that the folder's default ACL gave the new file. A symbolic link
// stays a link: the file it leads to is replaced.
TEST_F(ProgramTest, TheRenamedCopyCarriesTheOldFilesIdentity) {
    write_file(path("acl.txt"), unsorted);
    write_file(path("plain.txt"), unsorted);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("acl.txt").c_str(), 1234, 5678), 0);
        ASSERT_EQ(chown(path("plain.txt").c_str(), 4321, 8765), 0);
    }
    ASSERT_EQ(chmod(path("acl.txt").c_str(), root ? 04750 : 0640), 0);
    ASSERT_EQ(chmod(path("plain.txt").c_str(), 0604), 0);
    if (!run_tool("/usr/bin/setfacl", {"-m", "u:65534:r", "acl.txt"}, folder) ||
        !run_tool("/usr/bin/setfattr", {"-n", "user.rowsift", "-v", "kept", "acl.txt"}, folder) ||
        !run_tool("/usr/bin/setfacl", {"-d", "-m", "u:65534:rwx", "."}, folder)) {
        GTEST_SKIP() << "needs setfacl and setfattr (Debian acl, attr) and a file system with ACLs and user attributes";
    }
    ASSERT_EQ(symlink("acl.txt", path("link.txt").c_str()), 0);
    struct identity_case {
        const char* name;
        std::string given;   // the name rowsift is given, for input and output
        std::string file;    // the file that is replaced
    };
    const std::vector<identity_case> cases = {
        {"an ACL, a user attribute, set-id bits", "acl.txt", "acl.txt"},
        {"through a symbolic link", "link.txt", "acl.txt"},
        {"no ACL in a folder with a default ACL", "plain.txt", "plain.txt"},
    };
    for (const identity_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.file), unsorted);
        struct stat before {};
        ASSERT_EQ(stat(path(c.file).c_str(), &before), 0);
        const std::string acl = attribute(path(c.file), "system.posix_acl_access");
        const std::string user = attribute(path(c.file), "user.rowsift");

        expect_success(run_rowsift({c.given, c.given}, folder), c.given, 4);
        EXPECT_EQ(read_file(path(c.file)), sorted_exact);
        struct stat after {};
        ASSERT_EQ(stat(path(c.file).c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "not renamed over";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(attribute(path(c.file), "system.posix_acl_access"), acl);
        EXPECT_EQ(attribute(path(c.file), "user.rowsift"), user);
        struct stat link_status {};
        ASSERT_EQ(lstat(path("link.txt").c_str(), &link_status), 0);
        EXPECT_TRUE(S_ISLNK(link_status.st_mode)) << "the symbolic link was replaced by a file";
        EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"acl.txt", "link.txt", "plain.txt"}));
    }
}

// A new output and a new output through a dangling symbolic link: the file appears complete, with
// the mode a plain create gives it, and the link stays a link.
TEST_F(ProgramTest, ANewOutputIsCreatedWithTheUsualModeAndThroughADanglingLink) {
    write_file(path("in.txt"), unsorted);
    ASSERT_EQ(symlink("target.txt", path("dangling.txt").c_str()), 0);
    for (const char* output : {"new.txt", "dangling.txt"}) {
        SCOPED_TRACE(output);
        const program_result result = run_rowsift({"in.txt", output}, folder, [] { umask(027); });
        expect_success(result, "in.txt", 4);
        EXPECT_EQ(read_file(path(output)), sorted_exact);
        struct stat status {};
        ASSERT_EQ(stat(path(output).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u);
    }
    struct stat link_status {};
    ASSERT_EQ(lstat(path("dangling.txt").c_str(), &link_status), 0);
    EXPECT_TRUE(S_ISLNK(link_status.st_mode));
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"dangling.txt", "in.txt", "new.txt", "target.txt"}));
}

// An output that is the file standard output already is (as /dev/stdout, or by its own name) is
// written through descriptor 1 at its position: after what a shell's ">>" or an earlier writer
// left there, not over it. Standard output then carries the lines alone; the progress lines go to
// standard error.
TEST_F(ProgramTest, AnOutputThatIsStandardOutputIsWrittenThroughIt) {
    write_file(path("in.txt"), unsorted);
    struct stdout_case {
        const char* name;
        std::string output_name;
        int flags;
        std::string before;
    };
    const std::vector<stdout_case> cases = {
        {"/dev/stdout, truncated", "/dev/stdout", O_WRONLY | O_TRUNC, "old"},
        {"/dev/stdout, appended", "/dev/stdout", O_WRONLY | O_APPEND, "log line\n"},
        {"its own name, appended", "log.txt", O_WRONLY | O_APPEND, "log line\n"},
    };
    for (const stdout_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("log.txt"), c.before);
        const std::string log = path("log.txt");
        const int flags = c.flags;
        const program_result result = run_rowsift({"in.txt", c.output_name}, folder, [&log, flags] {
            const int fd = open(log.c_str(), flags);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
            close(fd);
        });
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(read_file(log), ((flags & O_APPEND) != 0 ? c.before : std::string()) + sorted_exact);
        EXPECT_TRUE(std::regex_match(result.errors, std::regex("Reading in\\.txt\\.\\.\\.\\nCounting\\.\\.\\.\\nAllocating\\.\\.\\.\\n"
                                                               "Pointers\\.\\.\\.\\nSorting\\.\\.\\.\\nSaving\\.\\.\\.\\n"
                                                               "Time to sort 4 lines was [0-9]+ seconds\\n")))
            << result.errors;
    }
}

// A standard output whose reader has gone (as with "| head -1") does not stop the sort: the
// progress lines are dropped and the file is written. When that pipe is the output itself, the
// run ends as a filter whose reader quit does: by SIGPIPE, with no message.
TEST_F(ProgramTest, AClosedStandardOutputDoesNotCostTheSort) {
    write_file(path("in.txt"), unsorted);
    const auto closed_pipe_as_stdout = [] {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) _exit(125);
        close(ends[0]);
        close(ends[1]);
    };
    const program_result into_file = run_rowsift({"in.txt", "out.txt"}, folder, closed_pipe_as_stdout);
    EXPECT_EQ(into_file.signal, 0);
    EXPECT_EQ(into_file.status, 0);
    EXPECT_EQ(read_file(path("out.txt")), sorted_exact);

    const program_result into_pipe = run_rowsift({"in.txt", "/dev/stdout"}, folder, closed_pipe_as_stdout);
    EXPECT_EQ(into_pipe.signal, SIGPIPE);
    EXPECT_EQ(into_pipe.errors, progress_through_sorting("in.txt") + "Saving...\n");
}

}  // namespace

namespace {

// A reader that takes one line and quits, as "| head -1" does, with far more than a pipe buffer
// still to come: the run ends by SIGPIPE and says nothing, whether the lines come from memory or
// from a merge of runs.
TEST_F(ProgramTest, AReaderThatQuitsEarlyEndsTheRunQuietly) {
    std::string input;
    std::mt19937 random(5);
    while (input.size() < (std::size_t{4} << 20)) input += std::to_string(random()) + "\n";
    write_file(path("in.txt"), input);
    for (const char* memory : {"ROWSIFT_MEMORY=1G", "ROWSIFT_MEMORY=512K"}) {
        SCOPED_TRACE(memory);
        const program_result result = run_program(
            "/bin/bash",
            {"-c", std::string("env ") + memory + " '" + ROWSIFT_BINARY +
                       "' in.txt /dev/stdout 2>errors.txt | head -1 >/dev/null; echo ${PIPESTATUS[0]}"},
            folder);
        EXPECT_EQ(result.output, std::to_string(128 + SIGPIPE) + "\n");
        const std::string errors = read_file(path("errors.txt"));
        EXPECT_EQ(errors.find("Failed"), std::string::npos) << errors;
        EXPECT_NE(errors.find("Saving...\n"), std::string::npos) << errors;
    }
}

}  // namespace
