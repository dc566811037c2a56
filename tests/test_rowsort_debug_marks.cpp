// rowsort --debug against GNU sort in the UTF-8 locales, where a line holds bytes that are no
// whole character: the marks under each line must take the same columns, byte for byte. A
// sequence cut short (by the line's end, or by a key's edge inside it) and bytes that can never
// begin or continue a character are counted differently, so each shape has a case of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::run_program;
using testing_support::write_file;

using testing_support::gnu_sort;

struct marks_case {
    const char* what;
    std::string lines;
    std::vector<std::string> options;
};

class RowsortDebugMarksTest : public testing_support::folder_test {
protected:
    program_result run_in(const char* locale, const char* program, const std::vector<std::string>& options) {
        std::vector<std::string> all = {std::string("LC_ALL=") + locale, program, "--debug"};
        all.insert(all.end(), options.begin(), options.end());
        all.emplace_back("in.txt");
        return run_program("/usr/bin/env", all, folder);
    }
};

TEST_F(RowsortDebugMarksTest, MarksUnderIncompleteCharactersTakeGnuSortsColumns) {
    if (access(gnu_sort, X_OK) != 0) GTEST_SKIP() << "no GNU sort at " << gnu_sort << " to compare with";
    const std::vector<marks_case> cases = {
        {"a three-byte character without its last byte, at the line's end", "x\xe2\x82\n", {}},
        {"a four-byte one without its last, at the end", "\xf0\x9f\x98\n", {}},
        {"a wide character, then a cut one", "\xf0\x9f\x98\x80\xe4\xb8\n", {}},
        {"a lone lead byte inside the line", "a\xc3" "b\n", {}},
        {"a lone lead byte at the end", "ab\xc3\n", {}},
        {"a stray continuation byte", "\x80yz\n\xc3\xa9\x80z\n", {}},
        {"a cut character followed by more of the line", "\xe2\x82x\n\xf0\x9f\x98x\n", {}},
        {"bytes that begin no character", "\xff\xfe" "a\n\xc0\xaf" "b\n\xed\xa0\x80" "c\n", {}},
        {"a key beginning inside a character", "\xe2\x82\xac" "xy\n\xe4\xb8\xad" "ab\n", {"-k1.3,1.4"}},
        {"a key ending inside a character", "\xe2\x82\xac" "xy\n\xf0\x9f\x98\x80" "z\n", {"-k1.1,1.2"}},
        {"a key beginning past a cut end", "\xe2\x82\n\xf0\x9f\x98\n", {"-k1.3"}},
        {"a key of blanks and a cut character, -b", "  \xe2\x82 b\n \xe4\xb8\n", {"-k1.2b,1.3b"}},
        {"a second field after a cut one, -b", "\xe2\x82  \xe4\xb8\n", {"-k2b,2"}},
        {"fields cut by a separator", "a:\xe2\x82:b\n:\xe4\xb8\n", {"-t:", "-k2,2", "-k3,3"}},
        {"a number before a cut character", "7 \xe2\x82\n12\xf0\x9f\x98\n", {"-k1,1n"}},
        {"a number after one", "\xe2\x82 5\n\xe4\xb8\xad 3\n", {"-k2,2n"}},
    };
    bool some_locale = false;
    for (const char* locale : {"en_US.UTF-8", "C.UTF-8"}) {
        if (!testing_support::locale_installed(locale)) continue;
        some_locale = true;
        for (const marks_case& c : cases) {
            SCOPED_TRACE(std::string(locale) + ": " + c.what);
            write_file(path("in.txt"), c.lines);
            const program_result ours = run_in(locale, ROWSORT_BINARY, c.options);
            const program_result theirs = run_in(locale, gnu_sort, c.options);
            EXPECT_EQ(ours.status, theirs.status) << ours.errors;
            EXPECT_EQ(ours.output, theirs.output);
        }
    }
    if (!some_locale) GTEST_SKIP() << "neither en_US.UTF-8 nor C.UTF-8 is installed";
}

}  // namespace
