// rowsort -m against GNU sort: inputs merged as they stand, sorted or not, under the options that
// change how lines compare or which are kept, with standard input among the inputs, the output
// onto one of them, more inputs than --batch-size and than a low open-file limit leaves room for,
// and inputs large enough to be cut into slices for every worker (one of them out of order late,
// which must send the merge back to one thread). Each case runs both programs under the same shell
// line, in C and in en_US.UTF-8: the same bytes, status and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include <locale.h>
#include <unistd.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::run_program;
using testing_support::write_file;

using testing_support::gnu_sort;
using testing_support::with_program;

// Lines of `count` numbers from `first`, by `step`, written with leading zeros so that they sort
// as text in every locale; `late_disorder` swaps two lines near the end.
std::string numbered_lines(int first, int count, int step, bool late_disorder) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string number = std::to_string(first + i * step);
        std::string line(9 - number.size(), '0');
        line += number;
        line += " row";
        lines.push_back(line);
    }
    if (late_disorder) std::swap(lines[lines.size() - 10], lines[lines.size() - 3]);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

class RowsortMergeTest : public testing_support::folder_test {
protected:
    void SetUp() override {
        folder_test::SetUp();
        write_file(path("u1"), "b\na\nb\nC\nc\n a\n");
        write_file(path("u2"), "a\nc\nB\n\nb\n");
        write_file(path("s1"), "a\nb\nd\n");
        write_file(path("s2"), "a\nc\ne");
        write_file(path("empty"), "");
        write_file(path("k1"), "b,2 x\na,1 y\nb,1 z\n10 q\n");
        write_file(path("k2"), "a,2 w\nb,1 v\n9 p\n a,1 u\n");
        write_file(path("z1"), std::string("b\0a\nx\0c\0", 8));
        write_file(path("z2"), std::string("a\0d\0", 4));
        // Sorted inputs large enough for slices on every worker, equal lines across them.
        write_file(path("big1"), numbered_lines(0, 40000, 3, false));
        write_file(path("big2"), numbered_lines(0, 30000, 4, false));
        write_file(path("late"), numbered_lines(1, 30000, 4, true));
        write_file(path("falling"), numbered_lines(90000, 30000, -3, false));
        for (int i = 0; i < 100; ++i) {
            std::string name = "m";
            name += std::to_string(100 + i);
            std::string lines = "z";
            lines += std::to_string(i % 7);
            lines += "\na";
            lines += std::to_string(i % 5);
            lines += "\n";
            write_file(path(name), lines);
        }
    }

    void expect_same(const std::string& locale, const std::string& line) {
        const std::string prefix = "LC_ALL=" + locale + " ";
        const program_result ours = run_program("/bin/sh", {"-c", prefix + with_program(line, ROWSORT_BINARY)}, folder);
        const program_result theirs = run_program("/bin/sh", {"-c", prefix + with_program(line, gnu_sort)}, folder);
        // Outputs run to megabytes: a difference is shown by where it begins, not line by line.
        const auto differ = std::mismatch(ours.output.begin(), ours.output.end(), theirs.output.begin(), theirs.output.end());
        EXPECT_TRUE(ours.output == theirs.output)
            << locale << ": " << line << ": " << ours.output.size() << " bytes against " << theirs.output.size()
            << ", first different at " << (differ.first - ours.output.begin()) << ": "
            << std::string(differ.first, std::min(differ.first + 40, ours.output.end())) << " against "
            << std::string(differ.second, std::min(differ.second + 40, theirs.output.end()));
        EXPECT_EQ(ours.status, theirs.status) << locale << ": " << line;
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"),
                  testing_support::named_as_sort(theirs.errors, gnu_sort))
            << locale << ": " << line;
    }

    void expect_all_same(const std::string& locale) {
        const std::vector<std::string> lines = {
            // Unsorted and sorted inputs, each option that changes the order or what is kept.
            "SORT -m u1 u2",
            "SORT -m s1 s2 u1",
            "SORT -m -u u1 u2 s1",
            "SORT -m -r u1 u2",
            "SORT -m -f u1 u2",
            "SORT -m -u -f u1 u2",
            "SORT -m -t , -k2,2 k1 k2",
            "SORT -m -s -t , -k1,1 k1 k2",
            "SORT -m -u -t , -k1,1 k1 k2",
            "SORT -m -b -k1,1 k1 k2",
            "SORT -m -n k1 k2",
            "SORT -m -n -u -r k1 k2",
            "SORT -m -z z1 z2",
            "SORT -m -z -u z2 z1 z2",
            // The same input twice, empty inputs, a last line without its line end.
            "SORT -m u1 u1 empty s2",
            "SORT -m empty empty",
            "SORT -m s2",
            // Standard input among the inputs, once or twice.
            "printf 'q\\nA\\nb' | SORT -m s1 - u2",
            "printf 'q\\nA\\n' | SORT -m - u1 -",
            // The output onto an input: its whole content is read first.
            "cp u1 w && SORT -m w u2 -o w && cat w",
            "cp s1 w && SORT -m -u s2 w s1 -o w && cat w",
            // More inputs than a batch, than the open-file limit leaves room for.
            "SORT -m --batch-size=3 u1 u2 s1 s2 k1 k2 u1",
            "SORT -m --batch-size=2 -u m1*",
            "ulimit -n 20 && SORT -m m1* u1 m1*",
            "ulimit -n 20 && SORT -m -u m1* -o w && cat w",
            "cp u1 w && ln -f w w2 && ulimit -n 20 && SORT -m m10* u2 w -o w && cat w2",
            // Sorted inputs cut into slices, to standard output and to a file; one input out of
            // order near its end; equal lines dropped across them.
            "SORT -m big1 big2 big1",
            "SORT -m big1 big2 -o w && cat w",
            "SORT -m -u big2 big1 big2",
            "SORT -m big1 late big2 -o w && cat w",
            "SORT -m -u late big2",
            "SORT -m big1 falling -o w && cat w",
            "SORT -m falling big2",
            "SORT -m -u falling big1",
            "cat big2 | SORT -m big1 -",
            // Errors: a missing input, a folder among the inputs.
            "SORT -m u1 missing",
            "mkdir -p dir && SORT -m u1 dir",
        };
        for (const std::string& line : lines) expect_same(locale, line);
    }
};

TEST_F(RowsortMergeTest, MergesAsGnuSortInTheCLocale) {
    if (access(gnu_sort, X_OK) != 0) GTEST_SKIP() << "needs GNU sort as the oracle";
    expect_all_same("C");
}

TEST_F(RowsortMergeTest, MergesAsGnuSortInEnglish) {
    if (access(gnu_sort, X_OK) != 0) GTEST_SKIP() << "needs GNU sort as the oracle";
    const locale_t english = newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr);
    if (english == nullptr) GTEST_SKIP() << "no en_US.UTF-8 locale here (localedef -i en_US -f UTF-8 en_US.UTF-8)";
    freelocale(english);
    expect_all_same("en_US.UTF-8");
}

}  // namespace
