// rowsort -c against GNU sort where the one line out of order lies: at the start, on either side
// of the edges between the workers' shares of a chunk and between chunks (the chunks of a check
// grow from a small first one, and -S makes more of them), and at the end; whole lines, keys whose
// ties fall back on the line, -r, -s and -u's equal neighbours. The same status and the same
// disorder line (the program's name aside).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::run_program;
using testing_support::write_file;

class RowsortCheck : public testing_support::folder_test {
protected:
    std::string locale = "C";
    void expect_same(const std::vector<std::string>& arguments) {
        std::vector<std::string> ours = {"LC_ALL=" + locale, ROWSORT_BINARY};
        std::vector<std::string> theirs = {"LC_ALL=" + locale, testing_support::gnu_sort};
        ours.insert(ours.end(), arguments.begin(), arguments.end());
        theirs.insert(theirs.end(), arguments.begin(), arguments.end());
        const program_result a = run_program("/usr/bin/env", ours, folder);
        const program_result b = run_program("/usr/bin/env", theirs, folder);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(testing_support::named_as_sort(a.errors, "rowsort"),
                  testing_support::named_as_sort(b.errors, testing_support::gnu_sort));
    }
};

// Lines "NNNNNNNN kMMM": in order as whole lines, and by field 2 many tie.
std::vector<std::string> numbered_lines(std::size_t count) {
    std::vector<std::string> lines;
    char line[32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%08zu k%03zu", i, (i / 7) % 1000);
        lines.emplace_back(line);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST_F(RowsortCheck, TheFirstLineOutOfOrderIsFoundWhereverItLies) {
    constexpr std::size_t count = 150000;
    const std::vector<std::string> in_order = numbered_lines(count);
    std::vector<std::string> by_field = in_order;
    std::stable_sort(by_field.begin(), by_field.end(), [](const std::string& a, const std::string& b) {
        const std::string ka = a.substr(9), kb = b.substr(9);
        return ka != kb ? ka < kb : a < b;
    });
    const std::vector<std::string> reversed(in_order.rbegin(), in_order.rend());
    struct ordering {
        std::vector<std::string> options;
        const std::vector<std::string>* lines;
        bool equal_neighbours;  // the fault is a line repeated, not two lines swapped
    };
    const std::vector<ordering> orderings = {
        {{}, &in_order, false},       {{"-u"}, &in_order, true},     {{"-k2,2"}, &by_field, false},
        {{"-r"}, &reversed, false},   {{"-s", "-k2,2"}, &by_field, false}, {{"-u", "-k1,1"}, &in_order, true},
    };
    // The first lines, the workers' edges (every 32768 lines), what a small first chunk and a
    // 1M budget's chunks take (about 18,700 and 74,900 lines of 14 bytes), and the last line.
    const std::vector<std::size_t> places = {1, 2, 32767, 32768, 32769, 18724, 18725, 74899, 93622, 93623, count - 1};
    for (const ordering& o : orderings) {
      for (const char* name : {"C", "en_US.UTF-8"}) {
        // Under the collation, the lines are compared by strcoll on every worker.
        if (std::string(name) != "C" && (!testing_support::locale_installed(name) || o.options.size() > 1)) continue;
        locale = name;
        SCOPED_TRACE(name);
        for (const std::size_t place : places) {
            std::vector<std::string> lines = *o.lines;
            if (o.equal_neighbours) {
                lines[place] = lines[place - 1];
            } else {
                std::swap(lines[place], lines[place - 1]);
            }
            write_file(path("in.txt"), joined(lines));
            for (const bool small_budget : {false, true}) {
                std::vector<std::string> arguments = {"-c"};
                if (small_budget) arguments.insert(arguments.end(), {"-S", "1M"});
                arguments.insert(arguments.end(), o.options.begin(), o.options.end());
                arguments.emplace_back("in.txt");
                SCOPED_TRACE(testing::Message() << "line " << place << (small_budget ? " -S 1M" : ""));
                expect_same(arguments);
            }
        }
      }
    }
    // In order throughout: every chunk and share checked, none found.
    write_file(path("in.txt"), joined(in_order));
    expect_same({"-c", "in.txt"});
    expect_same({"-c", "-S", "1M", "-u", "in.txt"});
}

}  // namespace
