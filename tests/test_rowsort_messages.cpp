// rowsort's refusals of a command line, and its messages naming an argument or a file, against
// GNU sort's: the same exit status and the same standard error byte for byte (each program
// naming itself), under LC_ALL=C, where arguments are shown in straight quotes and bytes beyond
// ASCII as C escapes, and under the UTF-8 locales, where quotes are curved and printable
// characters are shown as they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::run_program;

// GNU sort runs as "sort" from the PATH, so that its messages begin "sort: ".
program_result run_in(const std::string& folder, const std::string& locale, const std::string& program,
                      const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"-u", "POSIXLY_CORRECT", "-u", "_POSIX2_VERSION", "LC_ALL=" + locale,
                                    "PATH=/usr/bin:/bin", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_program("/usr/bin/env", all, folder, [] {
        const int null_file = open("/dev/null", O_RDONLY);
        if (null_file < 0 || dup2(null_file, 0) < 0) _exit(125);
    });
}

bool gnu_sort_installed() {
    static const bool installed =
        run_program("/usr/bin/env", {"PATH=/usr/bin:/bin", "sort", "--version"}).output.rfind(
            "sort (GNU coreutils) 9.1\n", 0) == 0;
    return installed;
}

struct message_case {
    std::vector<std::string> arguments;  // run in a folder that holds the file "in" only
};

void PrintTo(const message_case& c, std::ostream* out) {
    *out << "sort";
    for (const std::string& argument : c.arguments) *out << ' ' << argument;
}

class RowsortMessages : public testing_support::folder_test, public ::testing::WithParamInterface<message_case> {};

TEST_P(RowsortMessages, AreGnuSortsByteForByteInEveryLocale) {
    if (!gnu_sort_installed()) GTEST_SKIP() << "GNU sort 9.1 is not installed";
    testing_support::write_file(path("in"), "b\na\n");
    for (const char* locale : {"C", "C.UTF-8", "en_US.UTF-8"}) {
        if (!testing_support::locale_installed(locale)) continue;
        SCOPED_TRACE(locale);
        const program_result ours = run_in(folder, locale, ROWSORT_BINARY, GetParam().arguments);
        const program_result theirs = run_in(folder, locale, "sort", GetParam().arguments);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"), theirs.errors);
        EXPECT_EQ(ours.output, theirs.output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeyDefinitions, RowsortMessages,
    ::testing::Values(message_case{{"-k0", "in"}}, message_case{{"-k1.0", "in"}},
                      message_case{{"-k1,0.5", "in"}}, message_case{{"-k1,0", "in"}},
                      message_case{{"-k1x", "in"}}, message_case{{"-k1.1b,1x", "in"}},
                      message_case{{"+1", "-1x", "in"}}, message_case{{"-k,", "in"}},
                      message_case{{"-k1.x", "in"}}, message_case{{"-k1,x", "in"}},
                      message_case{{"+1", "-1.x", "in"}}, message_case{{"-k\xc3\xa9", "in"}},
                      message_case{{"-k1\xe2\x80\x99", "in"}}));

INSTANTIATE_TEST_SUITE_P(
    OptionValues, RowsortMessages,
    ::testing::Values(
        message_case{{"-t", "ab", "in"}}, message_case{{"-t", "\xc3\xa9", "in"}},
        message_case{{"-t", "a\xe2\x80\x99", "in"}},  // the closing quote within: escaped
        message_case{{"-t", "a'\\", "in"}}, message_case{{"-t", "\x01\xc3\xa9\xff", "in"}},
        message_case{{"-t", "a\xc2\x85", "in"}},  // a control character beyond ASCII: escaped
        message_case{{"--batch-size=1", "in"}}, message_case{{"--batch-size=99999999999999999999", "in"}},
        message_case{{"--sort=foo", "in"}}, message_case{{"--sort=\xc3\xa9", "in"}},
        message_case{{"--check=foo", "in"}},
        // Straight quotes in every locale: these are part of the words, not quotations.
        message_case{{"--parallel=x", "in"}}, message_case{{"-S", "\xc3\xa9", "in"}},
        message_case{{"-nM", "in"}}, message_case{{"-c", "-o", "out", "in"}}, message_case{{"-k1.", "in"}}));

INSTANTIATE_TEST_SUITE_P(
    FileNames, RowsortMessages,
    ::testing::Values(message_case{{"\xc3\xa9"}}, message_case{{"\xc3\xa9 b"}}, message_case{{"a\xe2\x80\x99"}},
                      message_case{{"\xc3\xa9'"}}, message_case{{"\xc3\xa9\xff"}},
                      // Characters a UTF-8 locale does not print, escaped byte by byte in every locale.
                      message_case{{"a\xc2\x85" "b"}}, message_case{{"\xe2\x80\xa8"}},
                      message_case{{"--files0-from=/dev/null", "\xc3\xa9"}},
                      message_case{{"--files0-from=/dev/null", "\xc3\xa9'\x01"}},
                      message_case{{"--files0-from=/dev/null", "\x01\xc3\xa9'"}},
                      message_case{{"--files0-from=\xc3\xa9"}}, message_case{{"-o", "\xc3\xa9/a", "in"}},
                      message_case{{"--random-source=\xc3\xa9", "-R", "in"}}, message_case{{"-c", "in", "\xc3\xa9"}}));

}  // namespace
