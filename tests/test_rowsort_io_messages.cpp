// rowsort against GNU sort where its input or output fails: a full device, a file-size limit, a
// closed standard descriptor, a folder that may not be read, help that cannot be written. Each
// case runs both programs under the same shell line: the same status, the same messages (each
// program naming itself) and the same output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::run_program;
using testing_support::write_file;

using testing_support::gnu_sort;
using testing_support::with_program;

class RowsortIoMessagesTest : public testing_support::folder_test {
protected:
    void SetUp() override {
        folder_test::SetUp();
        write_file(path("a"), "b\na\n");
        write_file(path("c"), "x\n");
        write_file(path("z"), std::string("b\0a\0", 4));
        std::string numbers;
        for (int i = 100000; i > 0; --i) numbers += std::to_string(i) + "\n";
        write_file(path("big"), numbers);
        // One line just short of GNU sort's output buffer, and one that fills it.
        write_file(path("line4095"), std::string(4094, 'x') + "\n");
        write_file(path("line4096"), std::string(4095, 'x') + "\n");
        mkdir(path("d").c_str(), 0755);
    }
    program_result run_line(const std::string& line, const std::string& program) {
        return run_program("/usr/bin/env", {"LC_ALL=C", "/bin/sh", "-c", with_program(line, program)}, folder);
    }
    void expect_same(const std::string& line) {
        SCOPED_TRACE(line);
        const program_result ours = run_line(line, ROWSORT_BINARY);
        const program_result theirs = run_line(line, gnu_sort);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"), testing_support::named_as_sort(theirs.errors, gnu_sort));
        EXPECT_EQ(ours.output, theirs.output);
    }
};

TEST_F(RowsortIoMessagesTest, FailedWritesOfTheOutputAreWordedAsGnuSortWordsThem) {
    const std::vector<std::string> lines = {
        "SORT a >/dev/full",
        "SORT big >/dev/full",
        "SORT line4095 >/dev/full",
        "SORT line4096 >/dev/full",
        "SORT -o /dev/full a",
        "SORT -o /dev/full big",
        "SORT -u big >/dev/full",
        "SORT --debug a >/dev/full",
        "SORT --debug big >/dev/full",
        "ulimit -f 10; trap '' XFSZ; SORT big -o out",
        "ulimit -f 10; trap '' XFSZ; SORT big >out",
        "SORT a >&-",
        "SORT big >&-",
        "SORT --debug a >&-",
        "SORT big -o out >&-",
        "SORT -o d a",
        "SORT -o '' a",
    };
    for (const std::string& line : lines) expect_same(line);
}

// A regular file as standard output is written at offsets on every worker where it stands at its
// start, and left where writes in sequence would leave it: what is written after the sort
// follows it, an appending one and one written from an offset are written in sequence. In
// memory and in chunks (-S), through cat for the output's bytes.
TEST_F(RowsortIoMessagesTest, AFileAsStandardOutputEndsWhereWritesInSequenceWould) {
    const std::vector<std::string> lines = {
        "SORT big > out; cat out",
        "{ SORT big; echo after; } > out; cat out",
        "{ SORT -S 64K big; echo after; } > out; cat out",
        "{ SORT -u -S 64K big a; SORT a; } > out; cat out",
        "echo before > out; SORT big >> out; cat out",
        "echo before > out; SORT -S 64K big >> out; cat out",
        "SORT a > out; SORT big 1<> out; cat out",
        "{ echo before; SORT -S 64K big; } > out; cat out",
        "SORT -m a c > out; cat out",
    };
    for (const std::string& line : lines) expect_same(line);
}

TEST_F(RowsortIoMessagesTest, AClosedStandardInputIsRefusedOrReadsAsTheFileThatTookItsPlace) {
    const std::vector<std::string> lines = {
        "SORT <&-", "SORT - <&-", "SORT a - <&-", "SORT - a <&-", "SORT c - a <&-", "SORT a - - <&-", "SORT -c - <&-",
    };
    for (const std::string& line : lines) expect_same(line);
}

// A standard input that opens but cannot be read (a folder), alone, beside a file and checked:
// the failure names it.
TEST_F(RowsortIoMessagesTest, AStandardInputThatCannotBeReadIsNamed) {
    const std::vector<std::string> lines = {"SORT <d", "SORT - <d", "SORT -u <d", "SORT a - <d", "SORT -c - <d"};
    for (const std::string& line : lines) expect_same(line);
}

TEST_F(RowsortIoMessagesTest, CheckingEndsItsDisorderLineAsItsLinesEndAndFailsWhereItCannotTellIt) {
    const std::vector<std::string> lines = {
        "SORT -c -z z", "SORT -c a 2>/dev/full", "SORT -c a 2>&-", "SORT -C a 2>/dev/full",
    };
    for (const std::string& line : lines) expect_same(line);
}

// GNU sort's help names it as it was called, and whether its write error keeps a reason follows
// where its text meets its stream's buffer: it is called here as a user calls it, by "sort".
TEST_F(RowsortIoMessagesTest, HelpAndVersionThatCannotBeWrittenFail) {
    const std::vector<std::string> lines = {
        "SORT --help >/dev/full", "SORT --version >/dev/full", "SORT --help >&-", "SORT --version >&-",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const program_result ours = run_line(line, ROWSORT_BINARY);
        const program_result theirs = run_line("PATH=/usr/bin:/bin; " + line, "sort");
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"), testing_support::named_as_sort(theirs.errors, "sort"));
    }
}

// Root reads any folder: the refusal needs another user.
TEST_F(RowsortIoMessagesTest, AFolderTheUserMayNotReadIsRefusedOnOpening) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv to run as another user";
    chmod(folder.c_str(), 0755);
    mkdir(path("locked").c_str(), 0);
    mkdir(path("unlisted").c_str(), 0311);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups SORT ";
    for (const char* arguments : {"locked", "unlisted", "-c locked", "a locked", "d"}) {
        expect_same(as_nobody + arguments);
    }
}

}  // namespace

namespace {

// GNU sort's temporary files have names, rowsort's none: its words name the folder they are in.
std::string without_temporary_names(const std::string& errors, const std::string& folder) {
    std::string said = errors;
    const std::string prefix = folder + "/sort";
    for (std::size_t at = said.find(prefix); at != std::string::npos; at = said.find(prefix, at + folder.size())) {
        said.erase(at + folder.size(), 5 + 6);
    }
    return said;
}

class RowsortTemporaryWriteTest : public RowsortIoMessagesTest {};

// The first write into the temporary folder fails with each reason: GNU sort writes its
// temporary files with write(), rowsort with pwrite().
TEST_F(RowsortTemporaryWriteTest, AFailedWriteOfTheRunsGivesItsReason) {
    SKIP_WITHOUT_STRACE();
    for (const char* reason : {"ENOSPC", "EIO", "EFBIG"}) {
        SCOPED_TRACE(reason);
        const auto traced = [&](const char* call, const char* program) {
            return testing_support::run_strace({"-f", "-o", "/dev/null", "-e", std::string("trace=") + call, "-e",
                                                std::string("inject=") + call + ":error=" + reason + ":when=1",
                                                "/usr/bin/env", "LC_ALL=C", program, "-S", "1M", "-T", folder, "big",
                                                "-o", "out"},
                                               folder);
        };
        const program_result ours = traced("pwrite64", ROWSORT_BINARY);
        const program_result theirs = traced("write", gnu_sort);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"), without_temporary_names(testing_support::named_as_sort(theirs.errors, gnu_sort), folder));
    }
}

}  // namespace
