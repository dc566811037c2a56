// rowsort -m with pipes, FIFOs and standard input among its inputs, against GNU sort: they are
// read as the merge goes, never copied into the temporary folder first, so a run whose -T folder
// does not exist still merges them, and the first lines of the output come out while a slow
// writer still holds its pipe open (once it has written more than GNU sort reads of an input at
// a time), with few inputs and with more than a batch. Each case runs both programs under the
// same shell line, one after the other: the same bytes, status and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::gnu_sort;
using testing_support::program_result;
using testing_support::run_program;
using testing_support::with_program;
using testing_support::write_file;

// `count` lines "<prefix><number>", numbers of seven digits from 1, so that they sort as text.
std::string numbered(const std::string& prefix, int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        const std::string number = std::to_string(i);
        text += prefix + std::string(7 - number.size(), '0') + number + "\n";
    }
    return text;
}

class MergeStreamsTest : public testing_support::folder_test {
protected:
    void SetUp() override {
        folder_test::SetUp();
        write_file(path("u1"), "b\na\nb\nC\nc\n a\n");
        write_file(path("s1"), "a\nb\nd\n");
        write_file(path("s2"), "a\nc\ne");
        write_file(path("k1"), "b,2 x\na,1 y\nb,1 z\n10 q\n");
        write_file(path("z1"), std::string("b\0a\nx\0c\0", 8));
        // Sorted, 2.7 MB: its lines go out before any of a stream's "n" lines is taken.
        write_file(path("big"), numbered("a", 300000));
        write_file(path("big2"), numbered("a", 200000) + numbered("m", 1000));
        // More than GNU sort reads of an input before it merges (64 KiB).
        write_file(path("chunk"), numbered("n", 12000));
    }

    program_result run_line(const std::string& line, const std::string& program) {
        // What a line makes goes first: each program runs the line in the same folder. `feed FIFO
        // FILE` writes FILE into FIFO in the background, giving up after 20 s if no reader opens
        // it, and holds none of the line's output open.
        const std::string prelude =
            "rm -rf f w w2 out d run; LC_ALL=C; export LC_ALL; "
            "feed() { timeout 20 sh -c 'exec cat \"$1\" > \"$0\"' \"$1\" \"$2\" >/dev/null 2>&1 & }; ";
        return run_program("/usr/bin/timeout", {"60", "/bin/sh", "-c", prelude + with_program(line, program)}, folder);
    }

    void expect_same(const std::string& line) {
        const program_result ours = run_line(line, ROWSORT_BINARY);
        const program_result theirs = run_line(line, gnu_sort);
        EXPECT_TRUE(testing_support::same_bytes(ours.output, theirs.output)) << line;
        EXPECT_EQ(ours.status, theirs.status) << line;
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"), testing_support::named_as_sort(theirs.errors, gnu_sort))
            << line;
    }
};

// Streams merged with regular files, sorted or not, under the options that change the order or
// what is kept, into standard output, a pipe that closes early and files given by -o, with a
// -T folder that does not exist (or is a file): no temporary file is needed.
TEST_F(MergeStreamsTest, StreamsAreMergedAsGnuSortMergesThemWithoutATemporaryFolder) {
    const std::vector<std::string> lines = {
        "printf 'q\\nA\\nb' | SORT -m -T missing s1 - u1",
        "printf 'q\\nA\\n' | SORT -m -T missing - s1 -",
        "mkfifo f && feed f u1 && SORT -m -T missing s1 f s2",
        "mkfifo f && feed f u1 && printf 'c\\nd\\n' | SORT -m -u -T missing s1 f - s2",
        "mkfifo f && feed f big2 && cat big | SORT -m -T missing - f",
        "mkfifo f && feed f big2 && cat big | SORT -m -u -T s1 f -",
        "cat big2 | SORT -m -r -T missing - u1",
        "printf 'a,2 w\\nb,1 v\\n9 p\\n' | SORT -m -t , -k1,1 -u -T missing k1 -",
        "printf 'a\\0d\\0' | SORT -m -z -T missing - z1",
        // Into files: a new one, one replaced, one with a second link kept.
        "cat big2 | SORT -m -T missing - s1 -o out && cat out",
        "cp s1 w && printf 'c\\n' | SORT -m -T missing - s2 -o w && cat w",
        "cp s1 w && ln w w2 && printf 'c\\n' | SORT -m -u -T missing - s2 s1 -o w && cat w w2",
        // The output onto an input is still read from a copy of it.
        "cp s1 w && printf 'c\\n' | SORT -m - w s2 -o w && cat w",
        // A reader that goes early: quietly, and with SIGPIPE ignored, in GNU sort's words.
        "cat big | SORT -m -T missing - big2 | head -c 20",
        "cat big | (trap '' PIPE; SORT -m -T missing - big2) | head -c 20",
        // Standard output closed: the failed write is worded by the output's size.
        "cat big | SORT -m -T missing - big2 >&-",
        "printf 'b\\n' | SORT -m -T missing - s1 >&-",
        // A folder among the inputs, after a stream.
        "mkdir d && printf 'b\\n' | SORT -m -T missing - d s1",
    };
    for (const std::string& line : lines) expect_same(line);
}

// A slow writer writes more than GNU sort reads of an input at a time, then waits until the
// first line of the output has been read before it writes its last line: the output must come
// while its pipe is still open. A writer left waiting ten seconds gives up and notes it.
TEST_F(MergeStreamsTest, OutputBeginsWhileASlowWriterHoldsItsPipeOpen) {
    const std::string slow_writer =
        "{ cat chunk; i=0; while [ ! -s first ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
        "[ -s first ] || echo late > late; printf 'z\\n'; }";
    // The shell's read takes one line and not a byte more.
    const std::string reader = " | { IFS= read -r line; echo \"$line\" > first; cat > rest; }; cat first rest";
    struct slow_case {
        const char* what;
        std::string line;
        std::string fast_lines;  // what the other streams write
    };
    const std::vector<slow_case> cases = {
        {"a FIFO beside a file", "mkfifo slow && { " + slow_writer + " > slow 2>/dev/null & } && SORT -m big slow" + reader,
         ""},
        {"standard input beside a file", slow_writer + " | SORT -m big -" + reader, ""},
        {"more FIFOs than a batch",
         "for i in 1 2 3 4 5; do mkfifo p$i; echo b$i > b$i; feed p$i b$i; done; mkfifo slow && { " + slow_writer +
             " > slow 2>/dev/null & } && SORT -m --batch-size=3 p1 p2 p3 p4 p5 big slow" + reader,
         "b1\nb2\nb3\nb4\nb5\n"},
    };
    for (const slow_case& c : cases) {
        for (const char* program : {ROWSORT_BINARY, gnu_sort}) {
            const std::string line = "mkdir run && cd run && ln -s ../big ../chunk . && " + c.line;
            const program_result result = run_line(line, program);
            EXPECT_EQ(result.status, 0) << c.what << ": " << program << ": " << result.errors;
            EXPECT_FALSE(testing_support::file_exists(path("run/late"))) << c.what << ": " << program;
            const std::string expected = testing_support::read_file(path("big")) + c.fast_lines +
                                         testing_support::read_file(path("chunk")) + "z\n";
            EXPECT_TRUE(testing_support::same_bytes(result.output, expected)) << c.what << ": " << program;
        }
    }
}

}  // namespace
