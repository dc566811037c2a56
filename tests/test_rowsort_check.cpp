// rowsort -c against GNU sort where the one line out of order lies: at the start, around the
// ends of the reads into the buffer a check reads through, around the edges a regular file is
// cut at (its 4 MiB head, checked alone, and the ranges of its rest: a 12 MiB file on two threads has 8
// of 1 MiB), inside and after lines longer than a range, and at the end; whole lines, keys whose
// ties fall back on the line, -r, -s and -u's equal neighbours; regular files, standard input,
// pipes and FIFOs; -z. The same status and the same disorder line (the program's name aside).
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
        compare(run_program("/usr/bin/env", ours, folder), run_program("/usr/bin/env", theirs, folder));
    }
    // The same for a shell command in which PROGRAM stands for each of the two.
    void expect_same_in_shell(const std::string& command) {
        const auto with = [&](const std::string& program) {
            std::string text = command;
            for (std::size_t at = text.find("PROGRAM"); at != std::string::npos; at = text.find("PROGRAM")) {
                text.replace(at, 7, "LC_ALL=" + locale + " " + program);
            }
            return run_program("/bin/sh", {"-c", text}, folder);
        };
        compare(with(ROWSORT_BINARY), with(testing_support::gnu_sort));
    }
    void check_edges(std::size_t width);
    void compare(const program_result& a, const program_result& b) {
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

std::string joined(const std::vector<std::string>& lines, char end = '\n') {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += end;
    }
    return text;
}

// Lines "NNNNNNNN kMMM" padded with dots to `width` bytes with their end, and a last line of
// z's, "99999999 kzz...", that brings them to `bytes` exactly: in order as whole lines and by
// field 2 (whose ties the line breaks). Lines of 16 bytes start at every edge of 1 MiB; others
// cross them.
std::vector<std::string> padded_lines(std::size_t width, std::size_t bytes) {
    std::size_t count = bytes / width;
    std::size_t rest = bytes - count * width;
    const std::string last = "99999999 kz";
    if (rest != 0 && rest < last.size() + 1) {
        --count;
        rest += width;
    }
    std::vector<std::string> lines = numbered_lines(count);
    for (std::string& line : lines) line.resize(width - 1, '.');
    if (rest != 0) lines.push_back(last + std::string(rest - last.size() - 1, 'z'));
    return lines;
}

constexpr std::size_t mib = std::size_t{1} << 20;
// A 12 MiB file on two threads: a head of 4 MiB, then 8 ranges of 1 MiB.
constexpr std::size_t range_test_bytes = 12 * mib;
const std::vector<std::string> two_threads = {"--parallel=2"};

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
    // The first lines, around the ends of the first two reads into the buffer the check reads
    // through (16 KiB, then 32 KiB more: 1,170.3 and 3,510.9 lines of 14 bytes), further on, and
    // the last line.
    const std::vector<std::size_t> places = {1, 2, 1170, 1171, 3510, 3511, 74899, count - 1};
    for (const ordering& o : orderings) {
      for (const char* name : {"C", "en_US.UTF-8"}) {
        // Under the collation, the lines are compared by strcoll.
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
            std::vector<std::string> arguments = {"-c"};
            arguments.insert(arguments.end(), o.options.begin(), o.options.end());
            arguments.emplace_back("in.txt");
            SCOPED_TRACE(testing::Message() << "line " << place);
            expect_same(arguments);
        }
      }
    }
    // In order throughout: every line checked, none found (the memory budget changes nothing).
    write_file(path("in.txt"), joined(in_order));
    expect_same({"-c", "in.txt"});
    expect_same({"-c", "-S", "1M", "-u", "in.txt"});
}

// Around each edge of a 12 MiB file on two threads: the line that starts at the edge or crosses
// it, the one before and the one after, each put out of order with the line before it, in a file
// of lines `width` bytes long.
void RowsortCheck::check_edges(std::size_t width) {
    struct ordering {
        std::vector<std::string> options;
        bool by_field;          // the lines are sorted by field 2
        bool equal_neighbours;  // the fault is a line repeated, not two lines swapped
    };
    const std::vector<ordering> orderings = {
        {{"-c"}, false, false}, {{"-c", "-k2,2"}, true, false}, {{"-c", "-u"}, false, true}, {{"-C"}, false, false}};
    // The head's edge, the first range's and a later one's, and the last range's start.
    const std::vector<std::size_t> edges = {4 * mib, 5 * mib, 9 * mib, 11 * mib};
    for (const ordering& o : orderings) {
        std::vector<std::string> sorted = padded_lines(width, range_test_bytes);
        if (o.by_field) {
            // The last line, of z's, stays last.
            std::stable_sort(sorted.begin(), sorted.end() - 1, [](const std::string& a, const std::string& b) {
                const std::string ka = a.substr(9, 4), kb = b.substr(9, 4);
                return ka != kb ? ka < kb : a < b;
            });
        }
        const std::string text = joined(sorted);
        ASSERT_EQ(text.size(), range_test_bytes);
        for (const std::size_t edge : edges) {
            const std::size_t at = edge / width;
            for (const std::size_t place : {at - 1, at, at + 1}) {
                std::string faulty = text;
                const std::string before = text.substr((place - 1) * width, width);
                const std::string line = text.substr(place * width, width);
                faulty.replace(place * width, width, before);
                if (!o.equal_neighbours) faulty.replace((place - 1) * width, width, line);
                write_file(path("in.txt"), faulty);
                SCOPED_TRACE(testing::Message() << "width " << width << ", line " << place + 1 << " "
                                                << o.options.back());
                std::vector<std::string> arguments = two_threads;
                arguments.insert(arguments.end(), o.options.begin(), o.options.end());
                arguments.emplace_back("in.txt");
                expect_same(arguments);
            }
        }
    }
}

TEST_F(RowsortCheck, TheLinesThatStartAtTheEdgesBetweenRangesAreComparedAndCounted) { check_edges(16); }

TEST_F(RowsortCheck, TheLinesThatCrossTheEdgesBetweenRangesAreComparedAndCounted) { check_edges(15); }

TEST_F(RowsortCheck, ALineLongerThanRangesAndTheBufferIsComparedWithBothNeighbours) {
    std::vector<std::string> lines = padded_lines(16, range_test_bytes);
    // 3 MiB from 5.5 MiB on: across range edges, many buffers long, in order after the line it
    // extends.
    const std::size_t at = 5 * mib / 16 + mib / 32;
    const std::string long_line = lines[at - 1] + std::string(3 * mib, 'x');
    struct fault {
        const char* what;
        std::size_t place;          // the line replaced
        std::string line;           // by this one
    };
    const std::vector<fault> faults = {
        {"in order", at, long_line},
        {"the long line before its neighbour", at, lines[at - 2] + std::string(3 * mib, 'x')},
        {"the line after it smaller", at + 1, lines[at - 1]},
        {"the line after that", at + 2, lines[at]},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        std::vector<std::string> with_long = lines;
        with_long.insert(with_long.begin() + static_cast<std::ptrdiff_t>(at), long_line);
        with_long[f.place] = f.line;
        write_file(path("in.txt"), joined(with_long));
        expect_same({"--parallel=2", "-c", "in.txt"});
        expect_same({"--parallel=3", "-c", "-k2,2", "in.txt"});
        expect_same_in_shell("PROGRAM -c < in.txt");
    }
}

TEST_F(RowsortCheck, TheLastLineWithoutItsEndIsCheckedToo) {
    for (const std::size_t bytes : {std::size_t{200}, range_test_bytes}) {
        std::vector<std::string> lines = padded_lines(16, bytes);
        std::string text = joined(lines);
        text.pop_back();
        write_file(path("in.txt"), text);
        SCOPED_TRACE(bytes);
        expect_same({"--parallel=2", "-c", "in.txt"});
        std::swap(lines[lines.size() - 1], lines[lines.size() - 2]);
        text = joined(lines);
        text.pop_back();
        write_file(path("in.txt"), text);
        expect_same({"--parallel=2", "-c", "in.txt"});
        expect_same_in_shell("cat in.txt | PROGRAM -c");
    }
}

TEST_F(RowsortCheck, StreamsAreCheckedAcrossTheirReads) {
    const std::vector<std::string> in_order = padded_lines(15, 6 * mib);
    // Around the ends of the first two reads (16 KiB, then 32 KiB more: 1,092.3 and 3,276.8 lines of
    // 15 bytes), and far on.
    const std::vector<std::size_t> places = {1092, 1093, 3276, 3277, 300000};
    for (const std::size_t place : places) {
        std::vector<std::string> lines = in_order;
        std::swap(lines[place], lines[place - 1]);
        write_file(path("in.txt"), joined(lines));
        SCOPED_TRACE(place);
        expect_same_in_shell("PROGRAM -c < in.txt");
        expect_same_in_shell("cat in.txt | PROGRAM -c -k2,2 -s");
        expect_same_in_shell("rm -f in.fifo && mkfifo in.fifo && { cat in.txt > in.fifo & PROGRAM -c in.fifo; }");
    }
}

TEST_F(RowsortCheck, LinesEndedByNulMayHoldNewlines) {
    std::vector<std::string> lines = padded_lines(16, range_test_bytes);
    for (std::string& line : lines) line[12] = '\n';
    for (const std::size_t place : {5 * mib / 16, 9 * mib / 16 + 1}) {
        std::vector<std::string> faulty = lines;
        std::swap(faulty[place], faulty[place - 1]);
        write_file(path("in.txt"), joined(faulty, '\0'));
        SCOPED_TRACE(place);
        expect_same({"--parallel=2", "-z", "-c", "in.txt"});
        // Ended by newlines, the same bytes are lines of half the length, in order.
        expect_same({"--parallel=2", "-c", "in.txt"});
    }
}

}  // namespace
