// A file of one line that holds NUL bytes (a NUL-filled file, a binary blob): its line is written
// and restored whole, every content NUL kept, whichever way it ends, without the map that tells
// content NULs from terminators in files of many lines; rowsort writes GNU sort's bytes for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines/line_store.h"
#include "lines/line_writer.h"
#include "platform/platform.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

struct lone_line {
    const char* name;
    std::string input;
    std::string written;  // with the CR LF line end rowsift writes
};

std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

const std::vector<lone_line> lone_lines = {
    {"nuls inside, LF", bytes("a\0b\0c\n", 6), bytes("a\0b\0c\r\n", 7)},
    {"nuls inside, CR LF", bytes("a\0b\0c\r\n", 7), bytes("a\0b\0c\r\n", 7)},
    {"nuls inside, no line end", bytes("a\0b\0c", 5), bytes("a\0b\0c\r\n", 7)},
    {"a NUL just before the LF", bytes("ab\0\n", 4), bytes("ab\0\r\n", 5)},
    {"a NUL just before the CR LF", bytes("ab\0\r\n", 5), bytes("ab\0\r\n", 5)},
    {"a NUL last, no line end", bytes("ab\0", 3), bytes("ab\0\r\n", 5)},
    {"a CR and a NUL, no line end", bytes("ab\r\0", 4), bytes("ab\r\0\r\n", 6)},
    {"nothing but NULs and CR LF", bytes("\0\0\0\0\r\n", 6), bytes("\0\0\0\0\r\n", 6)},
    {"one NUL", bytes("\0", 1), bytes("\0\r\n", 3)},
};

class LoneLineNulsTest : public testing_support::folder_test {
protected:
    void TearDown() override {
        lines::release_line_store(store);
        workers.reset();
        folder_test::TearDown();
    }

    void load(const std::string& input) {
        lines::release_line_store(store);
        write_file(path("in"), input);
        workers = std::make_unique<testing_support::test_workers>(2);
        store = lines::line_store{};
        store.workers = &workers->pool;
        ASSERT_TRUE(testing_support::load_whole_file(path("in"), store));
    }

    // Writes with `write` into a fresh file and returns its bytes.
    template <typename Write>
    std::string written_by(Write write) {
        platform::file output;
        const std::string name = path("out" + std::to_string(++writes));
        EXPECT_TRUE(platform::open_for_rewrite(name.c_str(), &output));
        EXPECT_TRUE(write(output));
        EXPECT_TRUE(platform::close_file(output));
        return read_file(name);
    }

    std::unique_ptr<testing_support::test_workers> workers;
    lines::line_store store;
    int writes = 0;
};

TEST_F(LoneLineNulsTest, IsWrittenAndRestoredWhole) {
    for (const lone_line& c : lone_lines) {
        SCOPED_TRACE(c.name);
        load(c.input);
        ASSERT_EQ(store.line_count, 1u);
        EXPECT_EQ(lines::line_length(store, store.line_table[0]), c.written.size() - 2);
        EXPECT_EQ(lines::output_size(store), c.written.size());
        EXPECT_EQ(written_by([&](platform::file out) { return lines::write_lines(store, out, true); }), c.written);
        // A rewrite that failed part way puts back the text as it was read.
        EXPECT_EQ(written_by([&](platform::file out) { return lines::write_original_text(store, out); }), c.input);
    }
}

TEST_F(LoneLineNulsTest, TheProgramsWriteItWhole) {
    for (const lone_line& c : lone_lines) {
        SCOPED_TRACE(c.name);
        write_file(path("in"), c.input);
        ASSERT_EQ(testing_support::run_rowsift({"in", "out"}, folder).status, 0);
        EXPECT_EQ(read_file(path("out")), c.written);
        const auto ours = run_program("/usr/bin/env", {"LC_ALL=C", ROWSORT_BINARY, "in"}, folder);
        const auto gnu = run_program("/usr/bin/env", {"LC_ALL=C", "sort", "in"}, folder);
        EXPECT_EQ(ours.status, gnu.status);
        EXPECT_EQ(ours.output, gnu.output);
    }
}

}  // namespace
