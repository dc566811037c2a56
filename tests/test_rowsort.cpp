// rowsort against GNU sort: the same bytes on standard output and the same exit status, under
// LC_ALL=C and LC_ALL=en_US.UTF-8, for generated inputs and option sets, and for the fixed cases
// of how inputs and outputs are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

using testing_support::gnu_sort;

class RowsortTest : public testing_support::folder_test {
protected:
    // The locale both programs run in.
    std::string locale = "C";
    program_result run_in_locale(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::function<void()>& in_child) {
        std::vector<std::string> all = {"LC_ALL=" + locale, program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return run_program("/usr/bin/env", all, folder, in_child);
    }
    program_result rowsort(const std::vector<std::string>& arguments, const std::function<void()>& in_child = {}) {
        return run_in_locale(ROWSORT_BINARY, arguments, in_child);
    }
    program_result sort(const std::vector<std::string>& arguments, const std::function<void()>& in_child = {}) {
        return run_in_locale(gnu_sort, arguments, in_child);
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
    // The same, and the same messages on standard error, each program naming itself in them.
    void expect_same_streams(const std::vector<std::string>& arguments) {
        std::string shown;
        for (const std::string& a : arguments) shown += " " + a;
        SCOPED_TRACE("sort" + shown);
        const program_result ours = rowsort(arguments);
        const program_result theirs = sort(arguments);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(testing_support::named_as_sort(ours.errors, "rowsort"),
                  testing_support::named_as_sort(theirs.errors, gnu_sort));
        EXPECT_EQ(ours.output, theirs.output);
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

TEST_F(RowsortTest, DebugGivesGnuSortsBytesAndMessagesForGeneratedInputsAndOptions) {
    std::mt19937 random(1717);
    for (int round = 0; round < 250; ++round) {
        const char separator = " ,:"[pick(random, 3)];
        write_file(path("in.txt"), random_input(random, separator, 1 + pick(random, 30)));
        std::vector<std::string> arguments = random_options(random, separator);
        arguments.insert(arguments.begin() + pick(random, static_cast<unsigned>(arguments.size() + 1)), "--debug");
        arguments.emplace_back("in.txt");
        expect_same_streams(arguments);
        if (HasFailure()) break;
    }
}

// --debug's marks for every shape a key takes (a whole field, characters of one, the blanks a
// field begins with, the number -n, -h and -g read, a month name, nothing at all, bytes that take
// no column), and every warning GNU sort gives about options: on both streams, GNU sort's bytes.
TEST_F(RowsortTest, DebugMarksEachKeyAndWarnsAsGnuSortDoes) {
    using namespace std::string_literals;
    write_file(path("text.txt"), "b 2\na 10\n\n  c -3.5\nx\t1e3\n\t\tx\na\tb\tc 1\n\xc3\xa9t\xe9 2\n"
                                             "q\rw 3\n\x01\x7f z\nx\0y z\n\x80\x9f\xa0\xff q\n  JUL x\nlast"s);
    write_file(path("numbers.txt"), "-\n-.\n-.5\n..5\n1.2.3\n00\n-0\n+1\n5e\n12.\n -5\n--5\n1\x80" "2\n\x80" "5\n"
                                    "1K\n1k\n1KB\n1.5M x\n1m\n.K\n-K\n1.K\n0K\n1E\n1e\n5Y\n5R\n5KiB\n1\x80K\n"
                                    "1e+\n0x\n0x1p3\n0x.8\nnanx\nnan(12)\nnan(\ninfinity\ninfx\n-inf\n1e-400\n1e5000\n"
                                    "\v5\n\r5\n\t 7\n.e1\njan\nJANUARY\nja\n fEb\nmayo\n\tjul\n\vaug\n");
    write_file(path("fields.txt"), "a:b:c\n::\nx\n1.5:2:-3\njul:10K:2\n:  9:z\n b: a :\n");
    write_file(path("sorted.txt"), "a 1\nb 2\nb 2\nc 0\n");
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-r"}, {"-b"}, {"-br"}, {"-f"}, {"-d"}, {"-i"}, {"-n"}, {"-h"}, {"-g"}, {"-M"}, {"-V"}, {"-s", "-f"},
        {"-u"}, {"-u", "-n"}, {"-z"}, {"-z", "-k2"}, {"-hf"},
        {"-k2"}, {"-k2b"}, {"-k2,2"}, {"-k2,2n"}, {"-k1.2,1.3"}, {"-k1.3b"}, {"-k1,1.3"}, {"-k3"}, {"-k2n"},
        {"-k2,3h"}, {"-k2,1"}, {"-k1.5,1.2"}, {"-k1,1.0"}, {"-k2,2.1bn"}, {"-k1.2,1n"}, {"-k2,2M", "-k1,1V"},
        {"-k1,1g", "-k2"}, {"-k1,1", "-k2,1", "-k2n"}, {"-s", "-k2,2n"}, {"-u", "-k2", "-k1,1r"},
        {"-t:", "-k2"}, {"-t:", "-k2,2n", "-k3r"}, {"-t:", "-k2,3n"}, {"-t.", "-n"}, {"-t.", "-k1,1g"}, {"-t.", "-k2,1h"},
        {"-t.", "-k1n"}, {"-t-", "-k2n"}, {"-t-", "-k1.2,2g"}, {"-t+", "-k1,1n", "-k2g"}, {"-t+", "-k2h"},
        {"-nr", "-k1,1b"}, {"-r", "-k1,1n"}, {"-rs", "-k1,1n"}, {"-ru", "-k1,1n"}, {"-bdfi", "-k1,1r"},
        {"-di", "-k1,1d"}, {"-di", "-k1,1i"}, {"-i", "-k1,1d"}, {"-bn", "-k1,1bn"}, {"-b", "-k1b,1"}, {"-b", "-k1b,1b"}, {"-b", "-k1b,2", "-k3,3b"}, {"-b", "-k2bn"},
        {"-gM", "-k1,1r"}, {"-V", "-r", "-u", "-k1,1f"}, {"-h", "-k1n"}, {"-n", "-k1,1", "-k2,2r"}, {"-r", "-k1,1r"},
        {"+1", "-2"}, {"+0", "-0"}, {"+1.2b", "-3.1"}, {"+0.3n"}, {"+2b"}, {"-k2", "+1"}, {"+1", "-1"},
    };
    for (const char* fixture : {"text.txt", "numbers.txt", "fields.txt"}) {
        for (std::vector<std::string> arguments : option_sets) {
            arguments.insert(arguments.begin(), "--debug");
            arguments.emplace_back(fixture);
            expect_same_streams(arguments);
        }
    }
    // What --debug refuses to go with, and what it leaves to the other checks of a command line.
    const std::vector<std::vector<std::string>> others = {
        {"--debug", "-m", "sorted.txt", "sorted.txt"}, {"--debug", "-c", "sorted.txt"}, {"-C", "--debug", "sorted.txt"},
        {"--check=silent", "--debug", "sorted.txt"}, {"--debug", "-o", "out.txt", "sorted.txt"},
        {"-c", "-o", "out.txt", "--debug", "sorted.txt"}, {"--debug", "-c", "sorted.txt", "text.txt"},
        {"--debug", "-nM", "-o", "out.txt", "sorted.txt"}, {"--debug", "missing.txt"},
    };
    for (const std::vector<std::string>& arguments : others) expect_same_streams(arguments);
    EXPECT_FALSE(testing_support::file_exists(path("out.txt")));
    const program_result help = rowsort({"--debug", "--help"});  // help alone, no warnings
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.errors, "");
    EXPECT_EQ(help.output.rfind("Usage: rowsort ", 0), 0u);
}

// Sorted in chunks through temporary files, the marked lines are those of the same lines sorted in
// memory.
// A locale the machine lacks leaves the C locale's order; --debug first says it could not be set,
// as GNU sort does, and a sort without --debug says nothing of it.
TEST_F(RowsortTest, DebugSaysALocaleCouldNotBeSet) {
    write_file(path("in.txt"), "b 2\nB 1\na 3\n");
    locale = "xx_YY.UTF-8";
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--debug", "in.txt"}, {"--debug", "-k2,2n", "in.txt"}, {"in.txt"}}) {
        expect_same_streams(arguments);
    }
}

TEST_F(RowsortTest, DebugMarksLinesSortedInChunks) {
    std::mt19937 random(23);
    write_file(path("in.txt"), random_input(random, ',', 20000));
    for (const std::vector<std::string>& order : std::vector<std::vector<std::string>>{
             {"-t,", "-k2,2n"}, {"-u", "-t,", "-k3"}, {"-f"}, {"-z", "-s"}}) {
        std::vector<std::string> arguments = {"--debug", "-S", "64K", "-T", "."};
        arguments.insert(arguments.end(), order.begin(), order.end());
        arguments.emplace_back("in.txt");
        expect_same_streams(arguments);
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
    // A missing input in GNU sort's words: a check names it as a file it could not open.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"missing.txt"},
                                                      {"-c", "missing.txt"}, {"-C", "missing.txt"}, {"-m", "missing.txt", "a.txt"}}) {
        const program_result ours = rowsort(arguments);
        const program_result theirs = sort(arguments);
        EXPECT_EQ(ours.status, theirs.status);
        // Each names itself first ("rowsort: ", "/usr/bin/sort: ").
        EXPECT_EQ(ours.errors.substr(ours.errors.find(": ")), theirs.errors.substr(theirs.errors.find(": ")))
            << arguments[0];
    }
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

// Whether a chunk of `text`, sorted, packs as the chunked path judges it.
bool packs(const std::string& text) {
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

// A keyed merge is cut into slices by the keys and merged on several workers, or on one: GNU
// sort's bytes for packed and unpacked runs, for keys shared by most lines or empty in all (-u
// then keeps one line of them, whichever slice it would fall in), and for lines longer than any
// block the merge reads. Under 1M the runs are more than a merge takes at once.
TEST_F(RowsortTest, KeyedMergesCutIntoSlicesGiveTheSameBytes) {
    std::mt19937 random(29);
    const auto make = [&random](bool printable, unsigned long_every) {
        std::string text;
        for (unsigned l = 0; l < 60000; ++l) {
            std::string line;
            if (printable) {
                for (unsigned c = 0, length = 20 + pick(random, 30); c < length; ++c) {
                    line += static_cast<char>('-' + pick(random, 80));
                }
            } else {
                for (unsigned c = 0, length = pick(random, 5); c < length; ++c) line += "abcAB"[pick(random, 5)];
            }
            line += ',' + std::string(pick(random, 20) == 0 ? "odd" : "same") + ',' + std::to_string(pick(random, 2000));
            if (!printable) line += ",a tail that packs well";
            if (long_every != 0 && l % long_every == 0) {
                line += ',' + std::string(300000, "xyz"[pick(random, 3)]) + ',' + std::to_string(pick(random, 9));
            }
            text += line + "\n";
        }
        return text;
    };
    const std::string packed = make(false, 0);
    const std::string unpacked = make(true, 0);
    const std::string long_lines = make(false, 9973);
    ASSERT_TRUE(packs(packed));
    ASSERT_FALSE(packs(unpacked));
    const std::vector<std::vector<std::string>> orders = {
        {"-t,", "-k1,1"}, {"-t,", "-k3,3n"}, {"-t,", "-k2,2", "-u"}, {"-t,", "-k1,1", "-u", "-f"}, {"-f"}, {"-r"},
        {"-s", "-t,", "-k2,2"}, {"-t,", "-k5,5", "-u"}, {"-t,", "-k5,5r"}, {"-u"}};
    for (const std::string* input : {&packed, &unpacked, &long_lines}) {
        SCOPED_TRACE(input == &packed ? "packed" : input == &unpacked ? "not packed" : "long lines");
        write_file(path("in.txt"), *input);
        for (const std::vector<std::string>& budget : std::vector<std::vector<std::string>>{
                 {"-S", "8M"}, {"-S", "8M", "--parallel=1"}, {"-S", "1M"}}) {
            for (const std::vector<std::string>& order : orders) {
                std::vector<std::string> arguments = budget;
                arguments.insert(arguments.end(), {"-T", "."});
                arguments.insert(arguments.end(), order.begin(), order.end());
                arguments.emplace_back("in.txt");
                expect_same(arguments);
            }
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

// Both programs on the same arguments under `environment` (assignments, made after POSIXLY_CORRECT
// and _POSIX2_VERSION are cleared), reading `input` from a pipe, or /dev/null when it is null.
// GNU sort is started as "sort" from the PATH, so that its messages begin "sort: "; rowsort's are
// given that name for the comparison.
program_result run_under(const std::string& folder, const std::string& program,
                         const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                         const std::string* input) {
    std::vector<std::string> all = {"-u", "POSIXLY_CORRECT", "-u", "_POSIX2_VERSION"};
    all.insert(all.end(), environment.begin(), environment.end());
    all.insert(all.end(), {"LC_ALL=C", "PATH=/usr/bin:/bin", program});
    all.insert(all.end(), arguments.begin(), arguments.end());
    const std::function<void()> null_input = [] {
        const int null_file = open("/dev/null", O_RDONLY);
        if (null_file < 0 || dup2(null_file, 0) < 0) _exit(125);
    };
    program_result result = run_program(
        "/usr/bin/env", all, folder, input != nullptr ? testing_support::standard_input_from_pipe(*input) : null_input);
    for (const std::string name : {"rowsort: ", "'rowsort --help'"}) {
        std::string& errors = result.errors;
        for (std::size_t at = errors.find(name); at != std::string::npos; at = errors.find(name, at)) {
            errors.erase(at + (name[0] == '\'' ? 1 : 0), 3);
        }
    }
    return result;
}

struct both_results {
    program_result ours;
    program_result theirs;
};

both_results run_both(const std::string& folder, const std::vector<std::string>& environment,
                      const std::vector<std::string>& arguments, const std::string* input = nullptr) {
    return {run_under(folder, ROWSORT_BINARY, environment, arguments, input),
            run_under(folder, "sort", environment, arguments, input)};
}

// More inputs than the soft open-file limit the run starts with sort, as with GNU sort.
TEST_F(RowsortTest, MoreInputsThanTheSoftOpenFileLimitAreSorted) {
    constexpr rlim_t soft = 64;
    constexpr unsigned files = 300;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < files + 64) GTEST_SKIP() << "the hard open-file limit is too low";
    std::vector<std::string> names;
    std::string list;
    for (unsigned f = 0; f < files; ++f) {
        names.push_back("in" + std::to_string(f) + ".txt");
        write_file(path(names.back()), std::to_string((f * 7919) % files) + "\nline " + std::to_string(f) + "\n");
        list += names.back() + '\0';
    }
    write_file(path("list"), list);
    const auto lowered = [] {
        rlimit low{};
        getrlimit(RLIMIT_NOFILE, &low);
        low.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &low);
    };
    const program_result theirs = sort(names);
    ASSERT_EQ(theirs.status, 0) << theirs.errors;
    for (const std::vector<std::string>& arguments : {names, std::vector<std::string>{"--files0-from=list"}}) {
        const program_result ours = rowsort(arguments, lowered);
        EXPECT_EQ(ours.status, 0) << ours.errors;
        EXPECT_TRUE(ours.output == theirs.output);
    }
}

std::string shown(const std::vector<std::string>& environment, const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& item : environment) text += item + " ";
    text += "sort";
    for (const std::string& argument : arguments) text += " " + argument;
    return text;
}

// --files0-from: the inputs named in a file or on standard input, each name ended by NUL (the
// last one may lack it), and every fault of the list, of its file and of file operands beside it,
// with GNU sort's messages, in its order, and its status.
TEST_F(RowsortTest, FilesNamedInAListAreSortedAndAFaultyListIsRefusedAsGnuSortRefusesIt) {
    write_file(path("a.txt"), "b\na\nc");
    write_file(path("b c.txt"), "B\nA\n\nb\n");
    write_file(path("sorted.txt"), "a\nb\n");
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    struct list_case {
        std::string list;  // the bytes of the file "list" (and of standard input)
        std::vector<std::string> arguments;
    };
    const std::string both(std::string("a.txt\0b c.txt\0", 14));
    const std::vector<list_case> cases = {
        {both, {"--files0-from=list"}},
        {both, {"--files0-from", "list", "-r", "-o", "a.txt"}},             // the output is one of them
        {std::string("a.txt\0b c.txt", 13), {"--files0-from=list"}},      // the last name without its NUL
        {std::string("a.txt\0a.txt\0", 12), {"--files0-from=list", "-u"}},
        {both, {"--files0-from=-"}},
        {both, {"--files0-from=none", "--files0-from=list"}},             // the last one counts
        {"", {"--files0-from=list"}},
        {"", {"--files0-from=-"}},
        {"", {"--files0-from=list", "-dn"}},                               // before the options' conflicts
        {std::string("a.txt\0\0b c.txt\0", 15), {"--files0-from=list"}},
        {std::string("\0", 1), {"--files0-from=-"}},
        {std::string("a.txt\0-\0", 8), {"--files0-from=list"}},
        {std::string("a.txt\0-\0", 8), {"--files0-from=-"}},
        {std::string("-\0\0", 3), {"--files0-from=list"}},                 // the first fault counts
        {std::string("\0-\0", 3), {"--files0-from=list"}},
        {std::string("a.txt\0missing\0", 14), {"--files0-from=list"}},
        {std::string("missing\0-\0", 10), {"--files0-from=list"}},         // the list is checked first
        {both, {"--files0-from=missing"}},
        {both, {"--files0-from=no such"}},
        {both, {"--files0-from="}},
        {both, {"--files0-from=folder"}},
        {both, {"--files0-from=list", "a.txt"}},
        {both, {"--files0-from=-", "-"}},
        {both, {"-c", "a.txt", "sorted.txt", "--files0-from=list"}},
        {both, {"--files0-from=list", "-c"}},
        {std::string("a.txt", 5), {"--files0-from=list", "-c"}},
        {std::string("sorted.txt", 10), {"--files0-from=list", "-C"}},
        {std::string("sorted.txt", 10), {"--files0-from=list", "-c", "-o", "out.txt"}},
        {both, {"--files0-from=list", "-dn"}},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(shown({}, c.arguments));
        write_file(path("list"), c.list);
        write_file(path("a.txt"), "b\na\nc");
        const program_result ours = run_under(folder, ROWSORT_BINARY, {}, c.arguments, &c.list);
        const std::string ours_written = read_file(path("a.txt"));  // changed by -o a.txt
        write_file(path("a.txt"), "b\na\nc");
        const program_result theirs = run_under(folder, "sort", {}, c.arguments, &c.list);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.errors, theirs.errors);
        EXPECT_TRUE(ours.output == theirs.output) << ours.output << "\n" << theirs.output;
        EXPECT_EQ(ours_written, read_file(path("a.txt")));
    }
}

// The old "+POS1 [-POS2]" keys, counted from 0 (a -POS2 without its character, or with 0, ends
// with field POS2 itself), as keys where GNU sort reads them as keys, under each POSIX version
// the environment may ask for, and as file names where it does not.
TEST_F(RowsortTest, OldStyleKeysGiveGnuSortsOrderWhereverItTakesThem) {
    std::mt19937 random(31);
    write_file(path("in.txt"), random_input(random, ' ', 400));
    write_file(path("colons.txt"), random_input(random, ':', 400));
    const std::vector<std::vector<std::string>> environments = {
        {}, {"POSIXLY_CORRECT=1"}, {"_POSIX2_VERSION=199209"}, {"_POSIX2_VERSION=200112"},
        {"_POSIX2_VERSION=200112", "POSIXLY_CORRECT=1"}, {"_POSIX2_VERSION=199209", "POSIXLY_CORRECT=1"}};
    const std::vector<std::vector<std::string>> keys = {
        {"+1"}, {"+1", "-2"}, {"+0", "-1"}, {"+0", "-0"}, {"+1", "-0"}, {"+1.2b", "-3n"}, {"+1.2", "-1"},
        {"+0.1", "-0.3"}, {"+1", "-2.0"}, {"+1.1", "-2.2b"}, {"+0b", "-1b"}, {"+2.3", "-1"}, {"+0.99", "-5"},
        {"-b", "+1", "-2"}, {"-r", "+1f", "-2"}, {"+0", "-1", "+2nr", "-3"}, {"-n", "+1", "-2", "-s"},
        {"-t:", "+1", "-2"}, {"-t:", "+0.1", "-1.1"}, {"-t:", "+1.0", "-2.0"}, {"-t:", "+2n", "-3", "+0", "-1"}};
    for (const std::vector<std::string>& environment : environments) {
        for (const std::vector<std::string>& key : keys) {
            std::vector<std::string> arguments = key;
            const bool colons = key[0] == "-t:";
            arguments.emplace_back(colons ? "colons.txt" : "in.txt");
            SCOPED_TRACE(shown(environment, arguments));
            const both_results results = run_both(folder, environment, arguments);
            EXPECT_EQ(results.ours.status, results.theirs.status) << results.ours.errors;
            EXPECT_EQ(results.ours.errors, results.theirs.errors);
            EXPECT_TRUE(results.ours.output == results.theirs.output);
        }
    }
    // After a file name the old key is a key unless POSIXLY_CORRECT ends the options there.
    for (const std::vector<std::string>& environment : environments) {
        SCOPED_TRACE(shown(environment, {"in.txt", "+1", "-2"}));
        const both_results results = run_both(folder, environment, {"in.txt", "+1", "-2"});
        EXPECT_EQ(results.ours.status, results.theirs.status);
        EXPECT_EQ(results.ours.errors, results.theirs.errors);
        EXPECT_TRUE(results.ours.output == results.theirs.output);
    }
}

// --compress-program is taken, and its program is never run: a sort in chunks gives the same
// bytes with it as without it (and as GNU sort), whatever the program, one that does not exist
// or one that would leave a mark.
TEST_F(RowsortTest, ACompressProgramIsTakenAndNeverRun) {
    std::mt19937 random(37);
    write_file(path("in.txt"), random_input(random, ',', 20000));
    write_file(path("mark.sh"), "#!/bin/sh\ntouch " + path("ran") + "\nexec cat\n");
    ASSERT_EQ(chmod(path("mark.sh").c_str(), 0755), 0);
    const program_result plain = rowsort({"-S", "64K", "-T", ".", "-t,", "-k2,2", "in.txt"});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    EXPECT_TRUE(plain.output == sort({"-t,", "-k2,2", "in.txt"}).output);
    for (const std::string& program : {path("mark.sh"), std::string("/no/such/program"), std::string("")}) {
        SCOPED_TRACE(program);
        const program_result compressed =
            rowsort({"-S", "64K", "-T", ".", "--compress-program=" + program, "-t,", "-k2,2", "in.txt"});
        EXPECT_EQ(compressed.status, 0) << compressed.errors;
        EXPECT_EQ(compressed.errors, "");
        EXPECT_TRUE(compressed.output == plain.output);
    }
    EXPECT_FALSE(testing_support::file_exists(path("ran")));
}

// The lines of `text`, each without its end.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return lines;
}

std::string folded(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

// Records "N,name" with few names, in many spellings of their case: the input for -R's rounds.
std::string random_key_input(std::mt19937& random, int lines) {
    static const char* const names[] = {"alpha", "Beta", "gamma", "delta", "Omega", "pi", "rho", "", "x y", "tau"};
    std::string text;
    for (int k = 0; k < lines; ++k) {
        std::string name = names[random() % 10];
        if (random() % 3 == 0) name = folded(name);
        text += std::to_string(random() % 100) + "," + name + std::to_string(random() % 300) + "\n";
    }
    return text;
}

// The second field, folded: the key of -t, -k2,2Rf.
std::string folded_second_field(const std::string& line) { return folded(line.substr(line.find(',') + 1)); }

// -R keeps every line, each group of equal keys (after -f folds them) in one stretch, the lines of a
// group in whole-line order or, with a key after -R, in that key's order; -u keeps one line of
// each group, the first, as GNU sort's -u keeps (its order apart).
TEST_F(RowsortTest, RandomOrderKeepsEqualKeysTogether) {
    std::mt19937 random(41);
    const std::string input = random_key_input(random, 30000);
    write_file(path("in.txt"), input);
    for (const bool next_key : {false, true}) {
        SCOPED_TRACE(next_key ? "-k1,1n after -R" : "-R alone");
        std::vector<std::string> arguments = {"-t,", "-k2,2Rf"};
        if (next_key) arguments.emplace_back("-k1,1n");
        arguments.emplace_back("in.txt");
        const program_result ours = rowsort(arguments);
        ASSERT_EQ(ours.status, 0) << ours.errors;
        const std::vector<std::string> out = lines_of(ours.output);
        std::vector<std::string> in_order = out;
        std::vector<std::string> expected = lines_of(input);
        std::sort(in_order.begin(), in_order.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_TRUE(in_order == expected) << "not the input's lines";
        std::vector<std::string> groups_seen;
        for (std::size_t k = 0; k < out.size(); ++k) {
            const std::string group = folded_second_field(out[k]);
            if (k == 0 || group != folded_second_field(out[k - 1])) {
                EXPECT_EQ(std::find(groups_seen.begin(), groups_seen.end(), group), groups_seen.end())
                    << "group " << group << " comes back at line " << k + 1;
                groups_seen.push_back(group);
                continue;
            }
            if (next_key) {
                EXPECT_LE(std::stoi(out[k - 1]), std::stoi(out[k])) << "line " << k + 1;
            } else {
                EXPECT_LE(out[k - 1], out[k]) << "line " << k + 1;
            }
        }
    }
    const program_result ours = rowsort({"-t,", "-k2,2Rf", "-u", "in.txt"});
    const program_result theirs = sort({"-t,", "-k2,2f", "-u", "in.txt"});
    ASSERT_EQ(ours.status, 0) << ours.errors;
    std::vector<std::string> kept = lines_of(ours.output);
    const std::vector<std::string> gnu_kept = lines_of(theirs.output);
    EXPECT_EQ(kept.size(), gnu_kept.size());
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> gnu_sorted_kept = gnu_kept;
    std::sort(gnu_sorted_kept.begin(), gnu_sorted_kept.end());
    EXPECT_TRUE(kept == gnu_sorted_kept);
}

// The same --random-source gives the same order on every run, on one thread or four, in memory or
// in chunks through temporary files, and -c finds that order sorted; another source, or none,
// gives another order.
TEST_F(RowsortTest, RandomOrderFollowsItsSourceAlone) {
    std::mt19937 random(43);
    write_file(path("in.txt"), random_key_input(random, 40000));
    std::string seed_a(32, '\0');
    for (char& c : seed_a) c = static_cast<char>(random());
    std::string seed_b = seed_a;
    seed_b[15] = static_cast<char>(seed_b[15] ^ 1);  // the last byte read
    write_file(path("a"), seed_a);
    write_file(path("b"), seed_b);
    write_file(path("a-longer"), seed_a.substr(0, 16) + "what follows is never read");
    for (const std::vector<std::string>& order :
         std::vector<std::vector<std::string>>{{"-R"}, {"-t,", "-k2,2R", "-k1,1nr"}, {"-t,", "-k2,2bfR", "-u"}}) {
        std::string shown;
        for (const std::string& a : order) shown += " " + a;
        SCOPED_TRACE(shown);
        const auto run = [&](const char* source, std::vector<std::string> settings) {
            if (source != nullptr) settings.push_back(std::string("--random-source=") + source);
            settings.insert(settings.end(), order.begin(), order.end());
            settings.emplace_back("in.txt");
            const program_result result = rowsort(settings);
            EXPECT_EQ(result.status, 0) << result.errors;
            return result.output;
        };
        const std::string first = run("a", {});
        EXPECT_TRUE(first == run("a", {"--parallel=1"}));
        EXPECT_TRUE(first == run("a", {"--parallel=4"}));
        EXPECT_TRUE(first == run("a", {"-S", "64K", "-T", "."}));
        EXPECT_TRUE(first == run("a", {"--parallel=1", "-S", "64K", "-T", "."}));
        EXPECT_TRUE(first == run("a-longer", {}));
        EXPECT_FALSE(first == run("b", {}));
        EXPECT_FALSE(first == run(nullptr, {}));
        EXPECT_FALSE(run(nullptr, {}) == run(nullptr, {}));
        write_file(path("out.txt"), first);
        std::vector<std::string> check = {"--random-source=a", "-c"};
        check.insert(check.end(), order.begin(), order.end());
        check.emplace_back("out.txt");
        const program_result checked = rowsort(check);
        EXPECT_EQ(checked.status, 0) << checked.errors;
    }
}

// What GNU sort refuses beside -R, and the sources it cannot read, are refused in its words and
// with its status; a source is read only when a key is -R.
TEST_F(RowsortTest, RandomSourcesAndPairsAreRefusedAsGnuSortRefusesThem) {
    write_file(path("in.txt"), "b\na\n");
    write_file(path("empty"), "");
    write_file(path("short"), std::string(15, 'x'));
    write_file(path("enough"), std::string(16, 'x'));
    write_file(path("it's empty"), "");
    const std::vector<std::vector<std::string>> cases = {
        {"-R", "--random-source=missing", "in.txt"},
        {"-R", "--random-source=no such/file", "in.txt"},
        {"-R", "--random-source=", "in.txt"},
        {"-R", "--random-source=empty", "in.txt"},
        {"-R", "--random-source=short", "in.txt"},
        {"-R", "--random-source=it's empty", "in.txt"},
        {"-R", "--random-source=.", "in.txt"},
        {"-R", "--random-source=enough", "missing.txt"},
        {"-R", "--random-source=missing", "missing.txt"},
        {"--random-source=enough", "--random-source=short", "in.txt"},
        {"-k1,1R", "--random-source=enough", "-o", "/no/such/folder/out", "in.txt"},
        {"-R", "-k1,1n", "--random-source=missing", "in.txt"},  // no key is -R
        {"--random-source=missing", "in.txt"},
        {"-Rn", "in.txt"},
        {"-k1,1Rg", "in.txt"},
        {"-R", "-M", "-V", "in.txt"},
        {"--sort=random", "-h", "in.txt"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::string shown;
        for (const std::string& a : arguments) shown += " " + a;
        SCOPED_TRACE(shown);
        const program_result ours = rowsort(arguments);
        const program_result theirs = sort(arguments);
        EXPECT_EQ(ours.status, theirs.status) << ours.errors;
        const std::string named =
            ours.errors.rfind("rowsort: ", 0) == 0 ? std::string(gnu_sort) + ": " + ours.errors.substr(9) : ours.errors;
        EXPECT_EQ(named, theirs.errors);
        if (theirs.status == 0) {
            EXPECT_EQ(ours.output, theirs.output);
        }
    }
}

}  // namespace

namespace {

// Under en_US.UTF-8, where the machine has it (`localedef -i en_US -f UTF-8 en_US.UTF-8`).
class RowsortLocaleTest : public RowsortTest {
protected:
    void SetUp() override {
        RowsortTest::SetUp();
        const locale_t english = newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr);
        if (english == nullptr) GTEST_SKIP() << "no en_US.UTF-8 locale here (localedef -i en_US -f UTF-8 en_US.UTF-8)";
        freelocale(english);
        locale = "en_US.UTF-8";
    }
};

// Fields that the collation orders apart from bytes: mixed case, accented letters (and the same
// letter decomposed), punctuation and blanks it passes over at first, digits with the locale's
// thousands separator, invalid UTF-8 and controls, which collate equal to one another (so lines
// that differ only there are equal to it), and month names.
std::string locale_field(std::mt19937& random) {
    static const char* const odd[] = {"1,000", "999", "1,000.5", "-2,500", "1.5", "1,5", ",5", "1,000K", "2K",
                                      "\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9", "ete", "Ete", "e\xcc\x81te", "caf\xc3\xa9",
                                      "Caf\xc3\xa9", "cafe", "na\xc3\xafve", "\xc3\x85ngstr\xc3\xb6m", "stra\xc3\x9f" "e",
                                      "a-b", "a b", "ab", "a'b", "a.b", "-a", "_a", "\xc2\xa0" "a", "a\xff", "a\xc3",
                                      "a\x01", "\xff", "\xfe", "\xe2\x82\xac" "5", "Jan", "f\xc3\xa9v", "", " ", "\t"};
    switch (pick(random, 3)) {
        case 0: return odd[pick(random, static_cast<unsigned>(sizeof odd / sizeof odd[0]))];
        case 1: {
            std::string word;
            const unsigned length = pick(random, 6);
            static const char* const letters[] = {"a", "A", "b", "B", "e", "E", "\xc3\xa9", "\xc3\x89", "z", "0",
                                                  "1", " ", "-", ",", ".", "'", "\xc3", "\xff"};
            for (unsigned c = 0; c < length; ++c) word += letters[pick(random, 18)];
            return word;
        }
        default: return random_field(random);
    }
}

std::string locale_input(std::mt19937& random, char separator, std::size_t lines) {
    std::string text;
    std::vector<std::string> seen;
    for (std::size_t l = 0; l < lines; ++l) {
        std::string line;
        if (!seen.empty() && pick(random, 8) == 0) {
            line = seen[random() % seen.size()];
        } else {
            const unsigned fields = pick(random, 4);
            for (unsigned f = 0; f < fields; ++f) {
                if (f > 0) line += separator == ' ' ? std::string(1 + pick(random, 2), ' ') : std::string(1, separator);
                line += locale_field(random);
            }
        }
        seen.push_back(line);
        text += line + "\n";
    }
    return text;
}

TEST_F(RowsortLocaleTest, GivesGnuSortsBytesAndStatusUnderTheLocalesCollation) {
    std::mt19937 random(2027);
    for (int round = 0; round < 400; ++round) {
        const char separator = " ,:"[pick(random, 3)];
        write_file(path("in.txt"), locale_input(random, separator, 1 + pick(random, 80)));
        std::vector<std::string> arguments = random_options(random, separator);
        if (pick(random, 6) == 0) arguments.emplace_back(pick(random, 2) == 0 ? "-c" : "-C");
        arguments.emplace_back("in.txt");
        expect_same(arguments);
        if (HasFailure()) break;
    }
}

// The fixed cases: lines that collate equal but differ in bytes keep their input order (and -u
// keeps the first), -c takes them as in order, and -m merges files sorted by the collation.
TEST_F(RowsortLocaleTest, EqualCollatingLinesAndChecksAndMergesFollowTheCollation) {
    write_file(path("equal.txt"), "a\xc3\na\x01\nb\na\xff\nB\n");
    write_file(path("sorted.txt"), "a\na\xff\nA\n\xc3\xa9t\xc3\xa9\n\xc3\x89t\xc3\xa9\nz\n");
    write_file(path("bytes.txt"), "A\nB\na\nb\n");
    write_file(path("numbers.txt"), "1,000\n999\n1.5\n-2,000\n");
    const std::vector<std::vector<std::string>> cases = {
        {"equal.txt"}, {"-u", "equal.txt"}, {"-r", "equal.txt"}, {"-s", "-f", "equal.txt"}, {"-c", "sorted.txt"},
        {"-cu", "equal.txt"}, {"-c", "bytes.txt"}, {"-C", "bytes.txt"}, {"-m", "sorted.txt", "sorted.txt"},
        {"-n", "numbers.txt"}, {"-h", "numbers.txt"}, {"-f", "-u", "sorted.txt"},
    };
    for (const auto& arguments : cases) expect_same(arguments);
}

// -R in a collating locale hashes what the collation sees: keys that collate alike (controls and
// invalid bytes collate equal to one another) fall together, and -u keeps one of each, as GNU
// sort's -u keeps without -R.
TEST_F(RowsortLocaleTest, RandomOrderGroupsKeysThatCollateAlike) {
    write_file(path("equal.txt"), "a\xff\na\x01\nb\na\xc3\nB\nb\x02\nc\n");
    for (const char* fold : {"-R", "-Rf"}) {
        SCOPED_TRACE(fold);
        const program_result shuffled = rowsort({fold, "-u", "equal.txt"});
        ASSERT_EQ(shuffled.status, 0) << shuffled.errors;
        write_file(path("kept.txt"), shuffled.output);
        const program_result ours = sort({"kept.txt"});
        const program_result theirs = sort({std::string(fold) == "-Rf" ? "-fu" : "-u", "equal.txt"});
        EXPECT_EQ(ours.output, theirs.output);
    }
}

// --debug in a locale of multibyte characters: its first warning names the collation (C.UTF-8's
// too, though it orders bytes), the decimal point is quoted as the locale quotes, a separator that
// is also the digit-group separator is named where a numeric key spans it, and a mark
// spans the columns its characters take: two for a wide one, none for a combining accent or a
// control but the tab, one for a byte that begins no character.
TEST_F(RowsortLocaleTest, DebugNamesTheCollationAndMarksCharactersByTheirColumns) {
    write_file(path("wide.txt"), "\xe4\xb8\xad 3\ne\xcc\x81 2\n\xff x\n\t\x01y 1\n\xc3\xa9t\xc3\xa9 1,5\n");
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-k1,1"}, {"-k2,2n"}, {"-t.", "-n"}, {"-k1,1", "-k2b,2", "-r"}, {"-k2,2h", "-u"}, {"-k1.2,1.3f"},
        {"-t,", "-k1n"}, {"-t,", "-k1,1n", "-k2h"}, {"-t,", "-k1g"}, {"-t.", "-k2,3h"},
    };
    for (const char* name : {"en_US.UTF-8", "C.UTF-8"}) {
        locale = name;
        for (std::vector<std::string> arguments : option_sets) {
            arguments.insert(arguments.begin(), "--debug");
            arguments.emplace_back("wide.txt");
            SCOPED_TRACE(name);
            expect_same_streams(arguments);
        }
    }
}

// Runs of equal keys long enough to be ordered on every worker (a key empty or the same in most
// lines), their lines then compared whole by strcoll, or kept in input order (-s, -u).
TEST_F(RowsortLocaleTest, LongRunsOfEqualKeysAreOrderedByTheCollation) {
    std::mt19937 random(37);
    std::string input;
    for (int l = 0; l < 30000; ++l) {
        input += l % 9 == 0 ? "y " : "x ";
        input += locale_field(random) + "\n";
    }
    write_file(path("in.txt"), input);
    for (const std::vector<std::string>& order : std::vector<std::vector<std::string>>{
             {"-k1,1"}, {"-k1,1", "-r"}, {"-k3"}, {"-k3", "-s"}, {"-k1,1", "-u"}, {"-k1,1f", "-k2,2n"}}) {
        std::vector<std::string> arguments = order;
        arguments.emplace_back("in.txt");
        expect_same(arguments);
    }
}

// A larger input under a small budget: chunks sorted by the collation, and merged by the same
// order (the primary weights, then strcoll). The larger input's merges are cut into slices by
// the primary weights, on several workers.
TEST_F(RowsortLocaleTest, ChunksSortedAndMergedByTheCollation) {
    std::mt19937 random(31);
    const auto words = [&random](int count) {
        static const char* const letters[] = {"a", "A", "b", "B", "e", "E", "\xc3\xa9", "\xc3\x89", "z", "0", "1"};
        std::string text;
        for (int l = 0; l < count; ++l) {
            const unsigned length = 1 + pick(random, 7);
            for (unsigned c = 0; c < length; ++c) text += letters[pick(random, 11)];
            text += '\n';
        }
        return text;
    };
    const std::vector<std::vector<std::string>> orders = {
        {}, {"-f"}, {"-u"}, {"-f", "-u"}, {"-r"}, {"-k1.2"}, {"-s", "-k1.1,1.2"}};
    const std::string smaller = words(20000);
    const std::string larger = words(250000);
    // The smaller input last: the checks below read it.
    for (const auto& [input, budget] : std::vector<std::pair<const std::string*, std::string>>{{&larger, "8M"}, {&smaller, "64K"}}) {
        SCOPED_TRACE(budget);
        write_file(path("in.txt"), *input);
        for (const std::vector<std::string>& order : orders) {
            std::vector<std::string> arguments = {"-S", budget, "-T", "."};
            arguments.insert(arguments.end(), order.begin(), order.end());
            arguments.emplace_back("in.txt");
            expect_same(arguments);
        }
    }
    for (const char* check : {"-c", "-C"}) expect_same({"-S", "64K", check, "in.txt"});
}

}  // namespace
