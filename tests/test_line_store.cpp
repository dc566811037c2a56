// The line store on small byte fixtures, and the whole load-sort-write pipeline on random lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lines/input.h"
#include "lines/line_writer.h"
#include "lines/line_store.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

class LineStoreTest : public testing_support::folder_test {
protected:
    void TearDown() override {
        release_store();
        folder_test::TearDown();
    }

    void release_store() {
        lines::release_line_store(store);
        workers.reset();
    }

    // Loads `bytes` through the store as the program does; `threads` sets how many may work.
    void load(const std::string& bytes, unsigned threads = 1) {
        write_file(folder + "/in", bytes);
        release_store();
        workers = std::make_unique<testing_support::test_workers>(threads);
        store = lines::line_store{};
        store.workers = &workers->pool;
        ASSERT_TRUE(testing_support::load_whole_file(folder + "/in", store));
    }

    std::vector<std::string> lines_in_table_order() const {
        std::vector<std::string> result;
        for (std::uint64_t k = 0; k < store.line_count; ++k) {
            result.emplace_back(store.line_table[k], lines::line_length(store, store.line_table[k]));
        }
        return result;
    }

    // Writes the table to a fresh file and returns the file's bytes.
    std::string written() {
        platform::file output;
        const std::string name = folder + "/out";
        EXPECT_TRUE(platform::open_for_rewrite(name.c_str(), &output));
        EXPECT_TRUE(lines::write_lines(store, output, true));
        EXPECT_TRUE(platform::cut_to_size(output, lines::output_size(store)));
        EXPECT_TRUE(platform::close_file(output));
        return read_file(name);
    }

    std::unique_ptr<testing_support::test_workers> workers;
    lines::line_store store;
};

struct fixture_case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    std::string output;
};

std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

const std::vector<fixture_case> fixtures = {
    {"crlf", "b\r\na\r\n", {"b", "a"}, "b\r\na\r\n"},
    {"lf_only", "b\na\n", {"b", "a"}, "b\r\na\r\n"},
    {"mixed", "b\r\na\nc\r\n", {"b", "a", "c"}, "b\r\na\r\nc\r\n"},
    {"cr_cr_lf", "x\r\r\n\r\r\n", {"x\r", "\r"}, "x\r\r\n\r\r\n"},
    {"lone_cr_inside", "a\rb\r\n", {"a\rb"}, "a\rb\r\n"},
    {"ctrl_z", "a\x1a\r\n\x1a", {"a\x1a", "\x1a"}, "a\x1a\r\n\x1a\r\n"},
    {"nul_inside", bytes("a\0b\r\nc\0\n\0\r\n", 11), {bytes("a\0b", 3), bytes("c\0", 2), bytes("\0", 1)},
     bytes("a\0b\r\nc\0\r\n\0\r\n", 12)},
    {"nul_alone", bytes("\0", 1), {bytes("\0", 1)}, bytes("\0\r\n", 3)},
    {"no_final_line_end", "abc\r\nxyz", {"abc", "xyz"}, "abc\r\nxyz\r\n"},
    {"no_line_end_at_all", "abc", {"abc"}, "abc\r\n"},
    {"lone_cr", "\r", {"\r"}, "\r\r\n"},
    {"lf_first", "\nabc\r\n", {"", "abc"}, "\r\nabc\r\n"},
    {"empty_lines", "\r\n\r\n", {"", ""}, "\r\n\r\n"},
    {"bare_empty_lines", "\n\n", {"", ""}, "\r\n\r\n"},
    {"empty_file", "", {}, ""},
};

TEST_F(LineStoreTest, FixturesGiveTheirLinesAndAreWrittenWithCrLf) {
    for (const fixture_case& c : fixtures) {
        SCOPED_TRACE(c.name);
        load(c.input);
        EXPECT_EQ(store.line_count, c.lines.size());
        EXPECT_EQ(lines_in_table_order(), c.lines);
        EXPECT_EQ(lines::output_size(store), c.output.size());
        EXPECT_EQ(written(), c.output);
        lines::release_line_store(store);
    }
}

struct parallel_case {
    const char* name;
    std::string (*make_line)(std::mt19937_64& random);
    const char* line_end;  // "" picks CR LF or LF at random
};

void PrintTo(const parallel_case& c, std::ostream* out) { *out << c.name; }

// Lines of three letters, some with a CR at the end of their content.
std::string mixed_line(std::mt19937_64& random) {
    std::string line(random() % 40, 'x');
    for (char& c : line) c = static_cast<char>('a' + random() % 3);
    if (random() % 5 == 0) line += '\r';
    return line;
}

// Every other line is empty, so a range border often falls just before an empty bare-LF line:
// the byte before such a range is the LF the previous range is cutting at that moment.
std::string full_or_empty_line(std::mt19937_64& random) {
    return random() % 2 == 0 ? std::string(1 + random() % 30, 'x') : std::string();
}

// NUL bytes as content: long runs of them across the 64-byte words of the NUL map, lines of nothing
// else, and UTF-16-like text with a NUL after every letter.
std::string line_with_nuls(std::mt19937_64& random) {
    switch (random() % 3) {
        case 0: return std::string(random() % 200, '\0');
        case 1: {
            std::string line;
            for (std::size_t n = random() % 30; n > 0; --n) line += {static_cast<char>('a' + random() % 26), '\0'};
            return line;
        }
        default: {
            std::string line(random() % 150, '\0');
            for (char& c : line) c = random() % 4 == 0 ? 'z' : '\0';
            return line;
        }
    }
}

class ParallelLineStore : public LineStoreTest, public ::testing::WithParamInterface<parallel_case> {};

// Cuts and writes a file large enough for the parallel paths on several threads, so that range
// borders fall inside lines, on CR LF pairs and on bare LFs, and writer units end mid-block; the
// ranges planned for the threads stay even.
TEST_P(ParallelLineStore, IndexingAndWritingMatchTheSequentialOnes) {
    const parallel_case& c = GetParam();
    std::mt19937_64 random(7);
    std::string input;
    std::vector<std::string> expected;
    std::string expected_output;
    while (input.size() < (std::size_t{17} << 20)) {
        const std::string line = c.make_line(random);
        expected.push_back(line);
        expected_output += line + "\r\n";
        // A line whose content ends in CR needs CR LF, or its CR would read as the line end.
        const bool needs_crlf = !line.empty() && line.back() == '\r';
        input += line + (needs_crlf ? "\r\n" : *c.line_end != '\0' ? c.line_end : random() % 2 ? "\r\n" : "\n");
    }
    for (unsigned threads : {1u, 3u, 8u, 128u}) {
        SCOPED_TRACE(threads);
        load(input, threads);
        EXPECT_EQ(lines_in_table_order(), expected);
        EXPECT_EQ(written(), expected_output);
        // Every range but the first cuts from just after an LF.
        for (unsigned r = 1; r < store.range_count; ++r) {
            const std::uint64_t cut = store.ranges[r].cut_begin;
            if (cut != lines::no_cut) {
                EXPECT_TRUE(cut > 0 && input[cut - 1] == '\n') << "range " << r;
            }
        }
        release_store();
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParallelLineStore,
                         ::testing::Values(parallel_case{"MixedLineEnds", mixed_line, ""},
                                           parallel_case{"EveryOtherLineEmpty", full_or_empty_line, "\n"},
                                           parallel_case{"ContentNuls", line_with_nuls, ""}),
                         [](const ::testing::TestParamInfo<parallel_case>& shape) { return std::string(shape.param.name); });

// Text read in pieces of any size, as a chunk is filled, is counted whole: its ranges cover it
// without gap or overlap, and however many reads there were, the list never runs out of room.
// Cutting the chunk after any line end and keeping the tail keeps every count right.
TEST_F(LineStoreTest, TextReadInPiecesIsCountedWholeAndCutAnywhere) {
    std::mt19937_64 random(11);
    std::string input;
    while (input.size() < (std::size_t{6} << 20)) {
        input += std::string(random() % 90, random() % 7 == 0 ? '\0' : 'q') + (random() % 2 ? "\r\n" : "\n");
    }
    write_file(folder + "/in", input);
    testing_support::test_workers pool(4);
    auto check_ranges = [](const lines::line_store& s, const std::string& text) {
        std::uint64_t at = 0;
        std::uint64_t line_ends = 0;
        for (unsigned r = 0; r < s.range_count; ++r) {
            EXPECT_EQ(s.ranges[r].begin, at) << "range " << r;
            line_ends += s.ranges[r].line_ends;
            at = s.ranges[r].end;
        }
        EXPECT_EQ(at, s.held);
        EXPECT_EQ(line_ends, static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(s.held), '\n')));
        EXPECT_LE(s.range_count, lines::range_capacity);
    };
    for (const std::uint64_t piece : {std::uint64_t{1000}, std::uint64_t{65537}, std::uint64_t{3} << 20}) {
        SCOPED_TRACE(piece);
        lines::line_store chunk;
        chunk.workers = &pool.pool;
        ASSERT_TRUE(lines::allocate_text(chunk, lines::text_buffer_bytes(input.size())));
        lines::input in;
        ASSERT_EQ(lines::open_input((folder + "/in").c_str(), &in), lines::open_result::ok);
        std::uint64_t got = 0;
        // Each read follows a read ahead, of more than it takes and at last past the end: a hint,
        // which the read stops and which changes no byte.
        while (!in.ended) {
            lines::read_ahead(in, 2 * piece);
            ASSERT_TRUE(lines::read_text(in, chunk, piece, &got));
        }
        lines::close_input(in);
        ASSERT_EQ(chunk.held, input.size());
        check_ranges(chunk, input);
        // Cut after a line end somewhere in the middle, keep the tail, and cut that again.
        std::string text = input;
        for (int cut_round = 0; cut_round < 2; ++cut_round) {
            const std::uint64_t line_ends = lines::line_ends_held(chunk);
            const std::uint64_t cut = lines::after_line_end(chunk, line_ends / 3 + 1);
            ASSERT_EQ(text[cut - 1], '\n');
            lines::take_lines(chunk, cut);
            check_ranges(chunk, text);
            lines::keep_tail(chunk);
            text.erase(0, cut);
            EXPECT_EQ(std::string(chunk.text_buffer, chunk.held), text);
            check_ranges(chunk, text);
        }
        lines::release_line_store(chunk);
    }
    // A read ahead still going when the input closes is stopped by the close: one left behind
    // would keep its state, which the leak checker of the sanitized builds reports.
    lines::input in;
    ASSERT_EQ(lines::open_input((folder + "/in").c_str(), &in), lines::open_result::ok);
    lines::read_ahead(in, UINT64_MAX);
    lines::close_input(in);
}

// Random lines over bytes chosen to trip the rules (the letters, the six bytes between the
// cases, CR, Ctrl-Z, high bytes), through load, sort and write: the output must be the input's
// lines in the stable order of the rule.
TEST_F(LineStoreTest, SortedOutputHoldsTheInputLinesInRuleOrder) {
    const std::string alphabet = "AaBbZz[\\]^_`\r\x1a\x80\xc9\xe9\xff";
    std::mt19937_64 random(20261222);
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        std::string line(random() % 9, ' ');
        for (char& c : line) c = alphabet[random() % alphabet.size()];
        input += line + (line.empty() || line.back() != '\r' ? (random() % 3 ? "\r\n" : "\n") : "\r\n");
    }

    struct key_setting {
        std::uint32_t first_column;
        std::uint32_t key_length;
    };
    const key_setting settings[] = {{0, 0}, {0, 1}, {2, 3}, {4, 100}, {9, 2}, {0xFFFFFFFFu, 5}};
    for (unsigned flags = 0; flags < 8; ++flags) {
        for (const key_setting& setting : settings) {
            SCOPED_TRACE(testing::Message() << "sort_flags " << flags << " first_column "
                                            << setting.first_column << " key_length " << setting.key_length);
            order::first_column = setting.first_column;
            order::key_length = setting.key_length;
            load(input, 2);
            order::sort_lines(store.line_table, store.line_count, flags, *store.workers, store.has_nul_bytes);
            EXPECT_TRUE(testing_support::same_bytes(
                written(), testing_support::stable_sorted_output(input, flags, setting.first_column, setting.key_length)));
            lines::release_line_store(store);
        }
    }
}

TEST_F(LineStoreTest, OpenFailsForAMissingFileAFolderAndAnEmptyName) {
    for (const std::string& name : {folder + "/missing", folder, std::string()}) {
        SCOPED_TRACE(name);
        lines::input in;
        EXPECT_EQ(lines::open_input(name.c_str(), &in), lines::open_result::open_failed);
        lines::close_input(in);
    }
    EXPECT_FALSE(testing_support::file_exists(folder + "/missing"));  // never created
}

}  // namespace
