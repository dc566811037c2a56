// rowsort's temporary files against GNU sort's: several -T folders each take their share of the
// data, one that takes no file fails the run as GNU sort fails it (when a file is first needed
// there), and a small folder is judged as GNU sort would be content with: the runs go ahead
// where they fit, and where the folder fills the run fails with the output untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "external/temporary_storage.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

using testing_support::gnu_sort;
using testing_support::with_program;

// The numbers 1 to `count`, one a line, in an order of their own: 588895 bytes for 100000.
std::string shuffled_numbers(int count) {
    std::vector<int> numbers(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) numbers[static_cast<std::size_t>(i)] = i + 1;
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
    std::string text;
    for (int n : numbers) text += std::to_string(n) + "\n";
    return text;
}

class RowsortTemporaryTest : public testing_support::folder_test {
protected:
    void SetUp() override {
        folder_test::SetUp();
        char real[PATH_MAX];
        ASSERT_NE(realpath(folder.c_str(), real), nullptr);
        folder = real;
        write_file(path("numbers"), shuffled_numbers(100000));
        write_file(path("small"), "b\na\n");
        write_file(path("old"), "old content\n");
        for (const char* name : {"A", "B", "C", "D"}) ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
    }
    program_result run_line(const std::string& line, const std::string& program) {
        return run_program("/usr/bin/env", {"LC_ALL=C", "/bin/sh", "-c", with_program(line, program)}, folder);
    }
    // A shell line with the folder D a tmpfs of `size` for its length alone: in a mount namespace
    // of its own, gone with it.
    program_result run_on_small_folder(const std::string& line, const std::string& program, const char* size) {
        const std::string mounted = std::string("mount -t tmpfs -o size=") + size + " tmpfs D || exit 99; " + line;
        return run_program("/usr/bin/env", {"LC_ALL=C", "unshare", "--mount", "/bin/sh", "-c", with_program(mounted, program)},
                           folder);
    }
    // "" when a tmpfs can be mounted here, else why not.
    std::string cannot_mount() {
        if (geteuid() != 0) return "mounting a tmpfs needs root";
        const program_result probe = run_on_small_folder("true", "", "1M");
        return probe.status == 0 ? "" : "no tmpfs can be mounted here: " + probe.errors;
    }
    void expect_same(const std::string& line) {
        SCOPED_TRACE(line);
        const program_result ours = run_line(line, ROWSORT_BINARY);
        const program_result theirs = run_line(line, gnu_sort);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"),
                  testing_support::named_as_sort(theirs.errors, gnu_sort));
        EXPECT_TRUE(ours.output == theirs.output);
    }
};

// Writes into each folder's files, by the folder, from an strace log of calls shown with their
// descriptors' paths (-y).
std::vector<std::size_t> writes_into(const std::string& log, const std::vector<std::string>& folders) {
    std::vector<std::size_t> counts(folders.size());
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        for (std::size_t f = 0; f < folders.size(); ++f) {
            if (line.find("pwrite64(") != std::string::npos && line.find("<" + folders[f] + "/#") != std::string::npos) {
                ++counts[f];
            }
        }
    }
    return counts;
}

// Every -T given takes the runs' data, in turn: under a small -S, files are written in each
// folder (the last -T alone took them all before), and the output is GNU sort's.
TEST_F(RowsortTemporaryTest, EveryFolderGivenTakesItsShareOfTheRuns) {
    SKIP_WITHOUT_STRACE();
    const std::string log = path("strace.log");
    const program_result traced = testing_support::run_strace(
        {"-f", "-y", "-e", "trace=pwrite64", "-o", log, ROWSORT_BINARY, "-S", "300K", "-T", "A", "-T", "B",
         "--temporary-directory=C", "numbers", "-o", "out"},
        folder);
    ASSERT_EQ(traced.status, 0) << traced.errors;
    const std::vector<std::size_t> counts = writes_into(read_file(log), {path("A"), path("B"), path("C")});
    for (std::size_t f = 0; f < counts.size(); ++f) EXPECT_GT(counts[f], 0u) << "no data in folder " << "ABC"[f];
    const program_result expected = run_line("SORT numbers", gnu_sort);
    EXPECT_TRUE(read_file(path("out")) == expected.output);
}

// A folder among several that is missing or is no folder: as GNU sort, the run fails once it
// first needs a file there, naming it, with status 2 and an old output untouched; a sort in
// memory needs none and succeeds. (GNU sort leaves an empty new output behind; rowsort makes
// none, as for any failure before the output is written.)
TEST_F(RowsortTemporaryTest, AFolderThatTakesNoFileFailsAsGnuSortFails) {
    const std::vector<std::string> lines = {
        "SORT -S 300K -T A -T missing numbers",
        "SORT -S 300K -T missing -T A numbers",
        "SORT -S 300K -T A -T B -T small numbers",
        "SORT -S 300K -T A -T missing -o old numbers; cat old",
        "SORT -T A -T missing small",
        "TMPDIR=missing SORT -S 300K -T A numbers | cksum",
    };
    for (const std::string& line : lines) expect_same(line);
}

// A 1 MB folder for 588 KB of numbers under 300K of -S: the runs fit, and so does every merge
// pass, as GNU sort finds; the output is GNU sort's.
TEST_F(RowsortTemporaryTest, RunsThatFitASmallFolderAreSorted) {
    const std::string why = cannot_mount();
    if (!why.empty()) GTEST_SKIP() << why;
    const program_result ours = run_on_small_folder("SORT -S 300K -T D numbers; echo status $?; ls -A D", ROWSORT_BINARY, "1M");
    const program_result theirs = run_on_small_folder("SORT -S 300K -T D numbers; echo status $?; ls -A D", gnu_sort, "1M");
    EXPECT_EQ(ours.errors, "");
    EXPECT_TRUE(ours.output == theirs.output);
    EXPECT_NE(ours.output.find("status 0\n"), std::string::npos);
}

// A folder the runs do not fit, and one they fit but a merge pass fills: the run ends with GNU
// sort's status and words for a full folder (naming the folder: the files have no names), no new
// output is made (GNU sort leaves an empty one) and an old one keeps its content, and nothing is
// left in the folder.
TEST_F(RowsortTemporaryTest, AFolderTooSmallFailsWithTheOutputUntouched) {
    const std::string why = cannot_mount();
    if (!why.empty()) GTEST_SKIP() << why;
    write_file(path("fills_a_pass"), shuffled_numbers(120000));  // 728895 bytes
    write_file(path("too_large"), shuffled_numbers(250000));     // 1638895 bytes
    for (const char* input : {"fills_a_pass", "too_large"}) {
        SCOPED_TRACE(input);
        const std::string line = std::string("rm -f new; SORT -S 300K -T D -o old ") + input + "; echo status $?; cat old; SORT -S 300K -T D -o new " +
                                 input + "; echo status $?; ls -A D; ls new";
        const program_result ours = run_on_small_folder(line, ROWSORT_BINARY, "1M");
        const program_result theirs = run_on_small_folder(line, gnu_sort, "1M");
        EXPECT_EQ(theirs.output, "status 2\nold content\nstatus 2\nnew\n");
        EXPECT_EQ(ours.output, "status 2\nold content\nstatus 2\n");
        const std::string full = "sort: write failed: D: No space left on device\n";
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"),
                  full + full + "ls: cannot access 'new': No such file or directory\n");
    }
}

std::uint64_t free_bytes(const std::string& folder) {
    struct statvfs space {};
    if (statvfs(folder.c_str(), &space) != 0) return 0;
    return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

// The room of several folders is their file systems' free space together, a file system that
// holds two of them counted once.
TEST_F(RowsortTemporaryTest, TheRoomOfSeveralFoldersCountsEachFileSystemOnce) {
    external::temporary_folder twice;
    twice.paths = {path("A"), path("B")};
    const std::uint64_t here = free_bytes(folder);
    ASSERT_GT(here, std::uint64_t{1} << 20);
    EXPECT_TRUE(external::has_room(twice, here / 2));
    EXPECT_FALSE(external::has_room(twice, here + here / 2));
    struct stat ours {};
    struct stat shm {};
    if (stat(folder.c_str(), &ours) != 0 || stat("/dev/shm", &shm) != 0 || ours.st_dev == shm.st_dev ||
        free_bytes("/dev/shm") < (std::uint64_t{1} << 20)) {
        GTEST_SKIP() << "no second file system with room at /dev/shm";
    }
    external::temporary_folder apart;
    apart.paths = {path("A"), "/dev/shm"};
    const std::uint64_t both = here + free_bytes("/dev/shm");
    EXPECT_TRUE(external::has_room(apart, both - std::min(here, free_bytes("/dev/shm")) / 2));
    EXPECT_FALSE(external::has_room(apart, both + both / 2));
}

}  // namespace
