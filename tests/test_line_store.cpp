// The line store on small byte fixtures, and the whole load-sort-write pipeline on random lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lines/line_store.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "program_runner.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

class LineStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing_support::make_temporary_folder();
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { testing_support::remove_tree(folder); }

    // Loads `bytes` through the store as the program does; `threads` sets how many may work.
    void load(const std::string& bytes, unsigned threads = 1) {
        write_file(folder + "/in", bytes);
        store = lines::line_store{};
        store.threads = threads;
        ASSERT_EQ(lines::open_input_file(store, (folder + "/in").c_str()), lines::open_result::ok);
        ASSERT_TRUE(lines::read_input_file(store));
        const std::uint64_t count = lines::count_line_ends(store);
        ASSERT_TRUE(lines::allocate_line_table(store, count));
        lines::index_lines(store);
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

    std::string folder;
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

// Cuts and writes a file large enough for the parallel paths on several threads, so that range
// borders fall inside lines, on CR LF pairs and on bare LFs, and writer units end mid-block.
TEST_F(LineStoreTest, ParallelIndexingAndWritingMatchTheSequentialOnes) {
    std::mt19937_64 random(7);
    std::string input;
    std::vector<std::string> expected;
    std::string expected_output;
    while (input.size() < (std::size_t{17} << 20)) {
        std::string line(random() % 40, 'x');
        for (char& c : line) c = static_cast<char>('a' + random() % 3);
        if (random() % 5 == 0) line += '\r';  // a CR at the end of the content
        expected.push_back(line);
        expected_output += line + "\r\n";
        // A line whose content ends in CR needs CR LF, or its CR would read as the line end.
        input += line + (line.empty() || line.back() != '\r' ? (random() % 2 ? "\r\n" : "\n") : "\r\n");
    }
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        load(input, threads);
        EXPECT_EQ(lines_in_table_order(), expected);
        EXPECT_EQ(written(), expected_output);
        lines::release_line_store(store);
    }
}

// Random lines over bytes chosen to trip the rules (the letters, the six bytes between the
// cases, CR, Ctrl-Z, high bytes), through load, sort and write: the output must hold exactly the
// input's lines, each neighbouring pair in order under the rule.
TEST_F(LineStoreTest, SortedOutputHoldsTheInputLinesInRuleOrder) {
    const std::string alphabet = "AaBbZz[\\]^_`\r\x1a\x80\xc9\xe9\xff";
    std::mt19937_64 random(20261222);
    std::vector<std::string> originals;
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        std::string line(random() % 9, ' ');
        for (char& c : line) c = alphabet[random() % alphabet.size()];
        originals.push_back(line);
        input += line + (line.empty() || line.back() != '\r' ? (random() % 3 ? "\r\n" : "\n") : "\r\n");
    }
    std::vector<std::string> expected_lines = originals;
    std::sort(expected_lines.begin(), expected_lines.end());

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
            order::sort_lines(store.line_table, store.line_count, flags, 2);
            const std::string output = written();
            lines::release_line_store(store);

            std::vector<std::string> got;
            for (std::size_t at = 0; at < output.size();) {
                const std::size_t end = output.find("\r\n", at);
                ASSERT_NE(end, std::string::npos);
                got.push_back(output.substr(at, end - at));
                at = end + 2;
            }
            for (std::size_t k = 1; k < got.size(); ++k) {
                const char* a = got[k - 1].c_str();
                const char* b = got[k].c_str();
                ASSERT_LE(order::comparison_rules[flags](&a, &b), 0) << "at line " << k;
            }
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, expected_lines);
        }
    }
}

TEST_F(LineStoreTest, OpenFailsForAMissingFileAndForThingsThatAreNotFiles) {
    for (const std::string& name : {folder + "/missing", folder, std::string("/dev/null"), std::string()}) {
        SCOPED_TRACE(name);
        lines::line_store fresh;
        EXPECT_EQ(lines::open_input_file(fresh, name.c_str()), lines::open_result::open_failed);
    }
    EXPECT_FALSE(testing_support::file_exists(folder + "/missing"));  // never created
}

}  // namespace
