// rowsort against GNU sort: the same bytes on standard output and the same exit status, under
// LC_ALL=C, for generated inputs and option sets, and for the fixed cases of how inputs and
// outputs are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "external/run_blocks.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

const char* const gnu_sort = "/usr/bin/sort";

class RowsortTest : public testing_support::folder_test {
protected:
    program_result rowsort(const std::vector<std::string>& arguments, const std::function<void()>& in_child = {}) {
        std::vector<std::string> all = {"LC_ALL=C", ROWSORT_BINARY};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return run_program("/usr/bin/env", all, folder, in_child);
    }
    program_result sort(const std::vector<std::string>& arguments, const std::function<void()>& in_child = {}) {
        std::vector<std::string> all = {"LC_ALL=C", gnu_sort};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return run_program("/usr/bin/env", all, folder, in_child);
    }
    // Both programs on the same arguments: the same output and status.
    void expect_same(const std::vector<std::string>& arguments) {
        std::string shown;
        for (const std::string& a : arguments) shown += " " + a;
        SCOPED_TRACE("sort" + shown);
        const program_result ours = rowsort(arguments);
        const program_result theirs = sort(arguments);
        EXPECT_EQ(ours.status, theirs.status) << ours.errors;
        EXPECT_TRUE(ours.output == theirs.output) << "outputs differ (" << ours.output.size() << " and "
                                                  << theirs.output.size() << " bytes)\n" << ours.errors;
    }
};

unsigned pick(std::mt19937& random, unsigned choices) { return static_cast<unsigned>(random() % choices); }

// Fields that make every key rule work: numbers of every odd form, floating-point numbers, sizes
// with suffixes, month names, version strings, words in mixed case, punctuation, high bytes,
// empty fields, blanks in runs. No NaN: GNU sort -g -u keeps every line whose key is one.
std::string random_field(std::mt19937& random) {
    static const char* const odd[] = {"-", ".", "+5", "1,000", "007", "-0", "0.0", "-.5", "1e3", "", " ", "\t",
                                      "abc", "ABC", "aBc", "z", "Z9", "\xe9t\xe9", "\xff", "a-b", "--1", "3.14.15",
                                      "inf", "-INF", "1e5000", "0x1p4", "2.5e-3", "-1E2", "1e-5000", "infinity",
                                      "1K", "1k", "-2M", "1023M", "1G", "0K", "1.5T", "3m", "1Q",
                                      "jan", "FEB", "  Mar", "december", "ja",
                                      "1.10", "1.9", "1.0~rc1", "a.tar.gz", "a-1.2.txt", ".hidden", "..", "~"};
    switch (pick(random, 4)) {
        case 0: return odd[pick(random, static_cast<unsigned>(sizeof odd / sizeof odd[0]))];
        case 1: {
            std::string number = pick(random, 3) == 0 ? "-" : "";
            const unsigned digits = pick(random, 6);
            for (unsigned d = 0; d < digits; ++d) number += static_cast<char>('0' + pick(random, 10));
            if (pick(random, 2) == 0) number.append(".").append(std::to_string(pick(random, 1000)));
            return number;
        }
        case 2: {
            std::string word;
            const unsigned length = pick(random, 7);
            for (unsigned c = 0; c < length; ++c) word += "aAbBzZ09 .,_-"[pick(random, 13)];
            return word;
        }
        default: return std::string(pick(random, 3), ' ') + std::to_string(pick(random, 50));
    }
}

std::string random_input(std::mt19937& random, char separator, std::size_t lines) {
    std::string text;
    std::vector<std::string> seen;
    for (std::size_t l = 0; l < lines; ++l) {
        std::string line;
        if (!seen.empty() && pick(random, 8) == 0) {
            line = seen[random() % seen.size()];  // duplicates
        } else {
            const unsigned fields = pick(random, 5);
            for (unsigned f = 0; f < fields; ++f) {
                if (f > 0) line += separator == ' ' ? std::string(1 + pick(random, 2), pick(random, 3) ? ' ' : '\t') : std::string(1, separator);
                line += random_field(random);
            }
        }
        seen.push_back(line);
        text += line + "\n";
    }
    if (pick(random, 4) == 0 && !text.empty()) text.pop_back();  // a last line without its end
    return text;
}

// Option sets: global options, keys with modifiers and character positions, a separator.
std::vector<std::string> random_options(std::mt19937& random, char separator) {
    std::vector<std::string> options;
    static const char* const globals[] = {"-b", "-d", "-f", "-i", "-r", "-s", "-u"};
    for (const char* g : globals) {
        if (pick(random, 5) == 0) options.emplace_back(g);
    }
    // One way of comparing at most, as GNU sort takes them (with -d or -i, it refuses all but -V).
    static const char* const ways[] = {"-n", "-g", "-h", "-M", "-V", "--sort=version", "--sort=human-numeric"};
    if (pick(random, 3) == 0) options.emplace_back(ways[pick(random, static_cast<unsigned>(sizeof ways / sizeof ways[0]))]);
    if (separator != ' ') options.push_back(std::string("-t") + separator);
    const unsigned keys = pick(random, 4);
    for (unsigned k = 0; k < keys; ++k) {
        std::string key = std::to_string(1 + pick(random, 4));
        if (pick(random, 3) == 0) key.append(".").append(std::to_string(1 + pick(random, 3)));
        static const char* const modifiers[] = {"",   "",   "b",  "n",  "r",  "f",   "nr", "bn", "d",  "i",
                                                "fr", "g",  "gr", "bg", "h",  "hr",  "fh", "M",  "bM", "Mr",
                                                "V",  "Vr", "bV", "fV", "dV", "iVr"};
        key += modifiers[pick(random, static_cast<unsigned>(sizeof modifiers / sizeof modifiers[0]))];
        if (pick(random, 2) == 0) {
            key.append(",").append(std::to_string(1 + pick(random, 4)));
            if (pick(random, 3) == 0) key.append(".").append(std::to_string(pick(random, 4)));
            if (pick(random, 4) == 0) key += "b";
        }
        options.push_back("-k" + key);
    }
    return options;
}

TEST_F(RowsortTest, GivesGnuSortsBytesAndStatusForGeneratedInputsAndOptions) {
    std::mt19937 random(2026);
    for (int round = 0; round < 600; ++round) {
        const char separator = " ,:"[pick(random, 3)];
        write_file(path("in.txt"), random_input(random, separator, 1 + pick(random, 60)));
        std::vector<std::string> arguments = random_options(random, separator);
        arguments.emplace_back("in.txt");
        expect_same(arguments);
        if (HasFailure()) break;  // one case at a time is enough to read
    }
}

TEST_F(RowsortTest, InputsAndOutputsAreNamedAsGnuSortNamesThem) {
    write_file(path("a.txt"), "b\na\nc");
    write_file(path("b.txt"), "B\nA\n\nb\n");
    write_file(path("sorted.txt"), "a\nb\nb\nc\n");
    write_file(path("unsorted.txt"), "a\nc\nb\n");
    const std::vector<std::vector<std::string>> cases = {
        {"a.txt", "b.txt"},
        {"a.txt", "-", "b.txt"},
        {"-m", "sorted.txt", "sorted.txt"},
        {"-c", "sorted.txt"},
        {"-c", "unsorted.txt"},
        {"-C", "unsorted.txt"},
        {"-cu", "sorted.txt"},
        {"-z", "a.txt"},
        {"-S", "1K", "a.txt", "b.txt"},
        {"-T", ".", "b.txt"},
        {"missing.txt"},
        {"-k0", "a.txt"},
        {"--bogus", "a.txt"},
        {"-o", "/no/such/folder/out.txt", "a.txt"},
    };
    for (const auto& arguments : cases) expect_same(arguments);
}

// -u writes fewer lines than it read: into a new file and over a longer old one, the file holds
// exactly them.
TEST_F(RowsortTest, UniqueLinesIntoAFileAreAllTheFileHolds) {
    std::mt19937 random(11);
    write_file(path("in.txt"), random_input(random, ',', 3000));
    for (const char* unique : {"-u", "-t,|-k2,2|-u", "-f|-u"}) {
        SCOPED_TRACE(unique);
        std::vector<std::string> arguments;
        for (std::string rest = unique;;) {
            const std::size_t bar = rest.find('|');
            arguments.push_back(rest.substr(0, bar));
            if (bar == std::string::npos) break;
            rest = rest.substr(bar + 1);
        }
        arguments.insert(arguments.end(), {"-o", "out.txt", "in.txt"});
        for (bool old_file : {false, true}) {
            if (old_file) write_file(path("out.txt"), std::string(400000, 'x')); else std::remove(path("out.txt").c_str());
            ASSERT_EQ(rowsort(arguments).status, 0);
            const std::string ours = read_file(path("out.txt"));
            ASSERT_EQ(sort(arguments).status, 0);
            EXPECT_TRUE(ours == read_file(path("out.txt"))) << ours.size() << " bytes, GNU sort's " << read_file(path("out.txt")).size();
        }
    }
}

// -o may name one of the inputs: it is replaced by the sorted lines of all of them.
TEST_F(RowsortTest, AnOutputThatIsAnInputIsReplacedWhole) {
    for (const std::vector<std::string>& inputs : std::vector<std::vector<std::string>>{{"a.txt"}, {"a.txt", "b.txt"}}) {
        write_file(path("a.txt"), "b\na\nc\n");
        write_file(path("b.txt"), "z\ny\n");
        std::vector<std::string> arguments = {"-o", "a.txt"};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        ASSERT_EQ(rowsort(arguments).status, 0);
        const std::string ours = read_file(path("a.txt"));
        write_file(path("a.txt"), "b\na\nc\n");
        ASSERT_EQ(sort(arguments).status, 0);
        EXPECT_EQ(ours, read_file(path("a.txt")));
    }
}

// A whole-line sort larger than its budget goes through temporary files: in -T's folder, else
// TMPDIR's, else /tmp, whether the lines go to standard output or to a file.
TEST_F(RowsortTest, ALargerInputThanTheBudgetSortsInChunksToAnyOutput) {
    std::mt19937 random(13);
    write_file(path("in.txt"), random_input(random, ' ', 20000));
    const program_result theirs = sort({"in.txt"});
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"-u", "TMPDIR", "-S", "64K", "in.txt"}, {"-u", "TMPDIR", "-S", "64K", "-o", "out.txt", "in.txt"},
             {"TMPDIR=" + folder, "-S", "64K", "in.txt"}, {"-u", "TMPDIR", "-S", "64K", "-T", ".", "in.txt"}}) {
        SCOPED_TRACE(arguments[1] + " " + arguments.back());
        std::vector<std::string> all = {arguments[0] == "-u" ? "-u" : arguments[0]};
        std::size_t rest = 1;
        if (arguments[0] == "-u") all.push_back(arguments[rest++]);
        all.insert(all.end(), {"LC_ALL=C", ROWSORT_BINARY});
        all.insert(all.end(), arguments.begin() + static_cast<std::ptrdiff_t>(rest), arguments.end());
        const program_result ours = run_program("/usr/bin/env", all, folder);
        EXPECT_EQ(ours.status, 0) << ours.errors;
        const bool to_file = std::find(arguments.begin(), arguments.end(), "-o") != arguments.end();
        EXPECT_TRUE((to_file ? read_file(path("out.txt")) : ours.output) == theirs.output);
    }
}

// Orders by keys larger than the budget: each chunk sorted by its keys, the runs merged by the
// same keys, equal keys in input order (and with -u only the first of them): GNU sort's bytes
// whatever the chunks.
TEST_F(RowsortTest, KeyedOrdersLargerThanTheBudgetGiveTheSameBytes) {
    std::mt19937 random(17);
    write_file(path("in.txt"), random_input(random, ',', 20000));
    const std::vector<std::vector<std::string>> orders = {
        {"-t,", "-k2,2n"}, {"-t,", "-k1,1", "-k3r"}, {"-f", "-s", "-t,", "-k2.2,2"}, {"-r"}, {"-n", "-s"}, {"-b", "-k2"},
        {"-u"}, {"-t,", "-k2,2", "-u"}, {"-f", "-u", "-r"}};
    for (const std::vector<std::string>& order : orders) {
        std::vector<std::string> arguments = {"-S", "64K", "-T", "."};
        arguments.insert(arguments.end(), order.begin(), order.end());
        arguments.emplace_back("in.txt");
        expect_same(arguments);
    }
}

// The same orders over runs that are packed (the fields above, from a small alphabet) and runs
// stored as written (fields of random printable bytes): GNU sort's bytes either way.
TEST_F(RowsortTest, PackedAndUnpackedRunsGiveTheSameBytes) {
    std::mt19937 random(23);
    std::string noise_text;
    for (int l = 0; l < 20000; ++l) {
        for (int f = 0; f < 3; ++f) {
            if (f > 0) noise_text += ',';
            const unsigned length = pick(random, 12);
            for (unsigned c = 0; c < length; ++c) noise_text += static_cast<char>('-' + pick(random, 80));
        }
        noise_text += '\n';
    }
    const std::string& noise = noise_text;
    // Whether a chunk's sorted lines pack as the chunked path judges them.
    const auto packs = [](const std::string& text) {
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        std::sort(lines.begin(), lines.end());
        std::string sorted;
        for (const std::string& line : lines) sorted += line + "\n";
        return external::packed_share(sorted.data(), std::min<std::size_t>(sorted.size(), std::size_t{1} << 20)) <
               external::packing_pays_below;
    };
    const std::string fields = random_input(random, ',', 20000);
    ASSERT_TRUE(packs(fields));
    ASSERT_FALSE(packs(noise));
    for (const std::string* input : {&fields, &noise}) {
        SCOPED_TRACE(input == &fields ? "packed" : "not packed");
        write_file(path("in.txt"), *input);
        for (const std::vector<std::string>& order : std::vector<std::vector<std::string>>{
                 {}, {"-t,", "-k2,2"}, {"-t,", "-k1,1", "-k3r"}, {"-u"}, {"-f", "-u", "-r"}, {"-t,", "-k2,2n", "-s"}}) {
            std::vector<std::string> arguments = {"-S", "64K", "-T", "."};
            arguments.insert(arguments.end(), order.begin(), order.end());
            arguments.emplace_back("in.txt");
            expect_same(arguments);
        }
    }
}

// A check of an input far larger than its budget looks at it chunk by chunk, the last line of
// each against the first of the next: the disorder it names is GNU sort's, wherever it lies.
TEST_F(RowsortTest, ACheckLooksAtAnInputLargerThanItsBudget) {
    std::string sorted_lines;
    for (int k = 0; k < 40000; ++k) sorted_lines += std::to_string(100000 + k) + "\n";
    for (const std::size_t planted : {std::size_t{0}, std::size_t{6}, std::size_t{123456}, sorted_lines.size() - 7}) {
        std::string input = sorted_lines;
        if (planted > 0) std::swap(input[planted], input[planted + 7]);  // two lines' digits swapped
        write_file(path("in.txt"), input);
        for (const char* check : {"-c", "-C", "-cu"}) {
            SCOPED_TRACE(std::string(check) + " at " + std::to_string(planted));
            const program_result ours = rowsort({"-S", "64K", check, "in.txt"});
            const program_result theirs = sort({check, "in.txt"});
            EXPECT_EQ(ours.status, theirs.status) << ours.errors;
            // GNU sort names itself as it was started.
            const std::string named =
                ours.errors.rfind("rowsort: ", 0) == 0 ? std::string(gnu_sort) + ": " + ours.errors.substr(9) : ours.errors;
            EXPECT_EQ(named, theirs.errors);
        }
    }
}

// Standard input is read where it stands and once, as GNU sort reads it: from the position the
// caller left it at, and a second "-" finds it at its end. A file another process holds locked is
// read all the same (only rowsift waits for a run replacing its input).
TEST_F(RowsortTest, StandardInputIsReadWhereItStandsAndNoLockIsWaitedFor) {
    write_file(path("in.txt"), "skipped\nz\ny\nx\n");
    const std::string name = path("in.txt");
    const auto from_second_line = [name] {
        const int file = open(name.c_str(), O_RDONLY);
        char skipped[8];
        if (file < 0 || read(file, skipped, sizeof skipped) != static_cast<ssize_t>(sizeof skipped) || dup2(file, 0) < 0) _exit(125);
    };
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{{}, {"-"}, {"-", "-"}, {"-", "in.txt"}}) {
        const program_result ours = rowsort(arguments, from_second_line);
        EXPECT_EQ(ours.status, 0) << ours.errors;
        EXPECT_EQ(ours.output, sort(arguments, from_second_line).output);
    }
    const int held = open(name.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const program_result locked = run_program("/usr/bin/timeout", {"10", ROWSORT_BINARY, "in.txt"}, folder);
    close(held);
    EXPECT_EQ(locked.status, 0);
    EXPECT_EQ(locked.output, "skipped\nx\ny\nz\n");
}

// Standard input, from a pipe, with and without "-".
TEST_F(RowsortTest, StandardInputIsReadToItsEnd) {
    std::mt19937 random(7);
    const std::string input = random_input(random, ',', 5000);
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{{}, {"-"}, {"-t,", "-k2,2n"}}) {
        const program_result ours = rowsort(arguments, testing_support::standard_input_from_pipe(input));
        const program_result theirs = sort(arguments, testing_support::standard_input_from_pipe(input));
        EXPECT_EQ(ours.status, 0) << ours.errors;
        EXPECT_TRUE(ours.output == theirs.output);
    }
}

// Lines whose keys tie are put in whole-line order (turned round by a global -r), or with -s and
// -u in input order: runs of equal keys short and long (past the 65,536 lines one worker keys at
// once), lines that agree on their first bytes and differ later, and lines that hold a NUL,
// which whole-line order compares past.
TEST_F(RowsortTest, EqualKeysAreOrderedByTheirWholeLines) {
    std::mt19937 random(29);
    for (const bool with_nul : {false, true}) {
        std::string input;
        for (int k = 0; k < 150000; ++k) {
            // Three keys, one of them in most lines; a shared head of 20 bytes, then the difference.
            input += k % 7 == 0 ? "b" : k % 11 == 0 ? "c" : "a";
            input += ",same-head-of-twenty";
            if (with_nul && k % 5 == 0) input += std::string(1, '\0');
            input += std::to_string(random() % 5000) + "\n";
        }
        write_file(path("in.txt"), input);
        for (const std::vector<std::string>& order : std::vector<std::vector<std::string>>{
                 {"-t,", "-k1,1"}, {"-t,", "-k1,1", "-r"}, {"-t,", "-k1,1r"}, {"-t,", "-k2,2n"}, {"-f", "-t,", "-k1,1"},
                 {"-s", "-t,", "-k1,1"}, {"-s", "-r", "-t,", "-k1,1"}, {"-u", "-t,", "-k1,1"}, {"-u", "-t,", "-k2,2n"}}) {
            std::vector<std::string> arguments = order;
            arguments.emplace_back("in.txt");
            SCOPED_TRACE(with_nul ? "with NULs" : "without NULs");
            expect_same(arguments);
        }
    }
}

// The most resident memory a run of rowsort with `arguments` in `directory` held, in KiB, or -1.
// The run is started from a child of its own, so that the figure is the run's alone and starts
// from that child's small size, not the test's.
[[maybe_unused]] long peak_resident_kib(const std::vector<std::string>& arguments, const std::string& directory) {
    int report[2];
    if (pipe(report) != 0) return -1;
    const pid_t measurer = fork();
    if (measurer == 0) {
        close(report[0]);
        std::vector<std::string> all = {ROWSORT_BINARY};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        long peak = -1;
        pid_t run = 0;
        if (chdir(directory.c_str()) == 0 && posix_spawn(&run, ROWSORT_BINARY, nullptr, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            struct rusage usage {};
            if (waitpid(run, &status, 0) == run && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                getrusage(RUSAGE_CHILDREN, &usage) == 0) {
                peak = usage.ru_maxrss;
            }
        }
        const ssize_t written = write(report[1], &peak, sizeof peak);
        _exit(written == sizeof peak ? 0 : 1);
    }
    close(report[1]);
    long peak = -1;
    if (measurer < 0 || read(report[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(report[0]);
    if (measurer > 0) waitpid(measurer, nullptr, 0);
    return peak;
}

// The keys an order builds take memory besides the text: counted in the budget, they send an
// input that would fit alone, but not with its keys, into chunks. Three keys of the whole line
// and the last-resort comparison make keys four times the text; the run stays within -S.
TEST_F(RowsortTest, TheKeysCountInTheMemoryBudget) {
#if defined(ROWSIFT_UNDER_SANITIZER)
    GTEST_SKIP() << "the sanitizers' own memory is counted as the run's";
#else
    std::mt19937 random(23);
    {
        std::string input;
        input.reserve(std::size_t{48} << 20);
        while (input.size() < (std::size_t{48} << 20)) {
            for (int c = 0; c < 60; ++c) input += static_cast<char>("abcdefghijKLMNOP"[random() % 16]);
            input += '\n';
        }
        write_file(path("in.txt"), input);
    }
    const std::uint64_t budget = std::uint64_t{140} << 20;
    const std::vector<std::string> order = {"--parallel=1", "-f", "-k1,1", "-k1,1r", "-k1,1"};
    std::vector<std::string> arguments = order;
    arguments.insert(arguments.end(), {"-S", "140M", "-o", "out.txt", "in.txt"});
    const long peak = peak_resident_kib(arguments, folder);
    ASSERT_GT(peak, 0) << "the run failed";
    EXPECT_LE(static_cast<std::uint64_t>(peak) << 10, budget);
    std::vector<std::string> theirs = order;
    theirs.insert(theirs.end(), {"-o", "expected.txt", "in.txt"});
    ASSERT_EQ(sort(theirs).status, 0);
    EXPECT_TRUE(read_file(path("out.txt")) == read_file(path("expected.txt")));
#endif
}

}  // namespace
