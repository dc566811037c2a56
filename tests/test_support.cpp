/*
 * Makes inputs for tests and works out the results they are held against. Generated text and a
 * pipe on standard input feed a program; a plain stable sort gives the bytes to expect, and
 * command lines and messages are rewritten so that two programs can be compared. The checks report
 * through their return value, which leaves the calling test to decide what a mismatch means. The
 * reference sort sets the global key position in the order code while it runs and then puts it
 * back.
 */
#include "test_support.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <random>
#include <regex>
#include <vector>

#include <dirent.h>
#include <locale.h>
#include <unistd.h>

#include "line_oracle.h"
#include "lines/input.h"
#include "order/rules.h"
#include "program_runner.h"

namespace testing_support {

::testing::AssertionResult load_whole_file(const std::string& name, lines::line_store& store) {
    lines::input in;
    if (lines::open_input(name.c_str(), &in) != lines::open_result::ok) return ::testing::AssertionFailure() << "open";
    const bool loaded = lines::allocate_text(store, lines::text_buffer_bytes(in.size));
    std::uint64_t got = 0;
    const bool read = loaded && lines::read_text(in, store, in.sized ? in.size : 0, &got);
    // Closed before the result is looked at, so a failed allocation or read leaves no input open
    // either.
    lines::close_input(in);
    if (!read) return ::testing::AssertionFailure() << "read";
    lines::take_lines(store, store.held);
    // The table is sized from the counted line ends, so the text has to be in the store before
    // this and the table allocated before the lines are indexed.
    if (!lines::allocate_line_table(store, lines::count_line_ends(store))) return ::testing::AssertionFailure() << "table";
    lines::index_lines(store);
    return ::testing::AssertionSuccess();
}

std::string with_program(const std::string& line, const std::string& program) {
    std::string result = line;
    // The search resumes behind the inserted text, so a program path that itself contains "SORT"
    // is not replaced again without end.
    for (std::size_t at = result.find("SORT"); at != std::string::npos; at = result.find("SORT", at + program.size())) {
        result.replace(at, 4, program);
    }
    return result;
}

std::string named_as_sort(const std::string& errors, const std::string& name) {
    std::string said;
    for (std::size_t at = 0; at < errors.size();) {
        std::size_t end = errors.find('\n', at);
        // A last line without LF runs to the end of the text; otherwise the LF stays with its
        // line, so the result keeps the line structure.
        end = end == std::string::npos ? errors.size() : end + 1;
        std::string line = errors.substr(at, end - at);
        if (line.rfind(name + ": ", 0) == 0) line.replace(0, name.size(), "sort");
        const std::size_t help = line.find("'" + name + " --help'");
        // The name starts one past the match, behind the opening quote.
        if (help != std::string::npos) line.replace(help + 1, name.size(), "sort");
        said += line;
        at = end;
    }
    return said;
}

std::string noise_lines(std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string text;
    while (text.size() < bytes) {
        // The remainder is 0 to 55, hence lengths of 5 to 60. Whole lines are added until the size
        // is reached, so the text can exceed the request by up to 60 bytes.
        const std::size_t length = 5 + static_cast<std::size_t>(random() % 56);
        // The characters run from '!' to '~', so neither a blank nor a line end can occur inside a
        // line.
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('!' + random() % 94);
        text += '\n';
    }
    return text;
}

void folder_test::SetUp() {
    folder = make_temporary_folder();
    // A fatal failure here keeps the test body from running without a folder.
    ASSERT_FALSE(folder.empty());
}

void folder_test::TearDown() { remove_tree(folder); }

std::string progress_through_sorting(const std::string& input_name) {
    return "Reading " + input_name + "...\nCounting...\nAllocating...\nPointers...\nSorting...\n";
}

bool is_success_output(const std::string& output, const std::string& input_name, std::uint64_t lines) {
    const std::string head = progress_through_sorting(input_name) + "Saving...\n";
    const std::regex timing("Time to sort " + std::to_string(lines) + " lines was [0-9]+ seconds\n");
    // The head is compared first, so the substr never starts past the end of a short output. The
    // regex must match all that remains, so extra text fails.
    return output.compare(0, head.size(), head) == 0 && std::regex_match(output.substr(head.size()), timing);
}

std::function<void()> standard_input_from_pipe(const std::string& bytes) {
    // Holds a reference: the string must outlive the returned function.
    return [&bytes] {
        int ends[2];
        if (pipe(ends) != 0) _exit(124);
        // A separate writer is needed because a pipe holds a limited amount: filling it from this
        // process could block before anything reads.
        if (fork() == 0) {
            close(ends[0]);
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = write(ends[1], bytes.data() + done, bytes.size() - done);
                if (n <= 0) _exit(1);
                done += static_cast<std::size_t>(n);
            }
            _exit(0);
        }
        dup2(ends[0], 0);
        close(ends[0]);
        // While this process kept a write end open, reading standard input would never reach its
        // end.
        close(ends[1]);
    };
}

std::string stable_sorted_output(const std::string& input, unsigned sort_flags, std::uint32_t first_column,
                                 std::uint32_t key_length) {
    std::vector<std::string> lines = lines_of(input);
    // A rule is handed just the two lines, so the key's place goes in through these globals and is
    // restored after the sort for later callers.
    const std::uint32_t saved_column = order::first_column;
    const std::uint32_t saved_length = order::key_length;
    order::first_column = first_column;
    order::key_length = key_length;
    // The mask keeps the index within 0 to 7; flags of 9, for example, choose rule 1.
    const order::comparison_rule rule = order::comparison_rules[sort_flags & 7];
    std::stable_sort(lines.begin(), lines.end(), [rule](const std::string& a, const std::string& b) {
        const char* x = a.c_str();
        const char* y = b.c_str();
        return rule(&x, &y) < 0;
    });
    order::first_column = saved_column;
    order::key_length = saved_length;
    std::string output;
    for (const std::string& line : lines) output += line + "\r\n";
    return output;
}

std::string folder_listing(const std::string& folder) {
    std::string names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return "(no folder)";
    while (dirent* entry = readdir(listing)) {
        // With these two entries skipped, an empty folder gives an empty string, distinct from the
        // text for one that cannot be opened.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names += entry->d_name + std::string(" ");
        }
    }
    closedir(listing);
    return names;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    // The scan stops at the shorter length. When one string begins the other, that length is
    // reported: "abc" against "abcd" differs at byte 3.
    const auto differ = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())),
                      expected.begin())
            .first -
        got.begin());
    return ::testing::AssertionFailure() << got.size() << " bytes against " << expected.size()
                                         << " expected; the first difference is at byte " << differ;
}

bool locale_installed(const char* name) {
    // Creating a locale object tests for the name without changing the locale the process runs in.
    const locale_t found = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (found == static_cast<locale_t>(nullptr)) return false;
    freelocale(found);
    return true;
}

}  // namespace testing_support
