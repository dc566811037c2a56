// Memory taken fresh from the kernel in whole huge pages (blocks, a unit's keys), and a sorted
// table written by every worker in blocks sized to its units: the blocks are usable to their
// ends, keep what they hold as they grow, and the output is GNU sort's bytes whatever the units'
// lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "keys/key_entries.h"
#include "platform/growing_blocks.h"
#include "platform/platform.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

constexpr std::uint64_t huge_page = std::uint64_t{2} << 20;

bool all_zero(const char* bytes, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < to; ++at) {
        if (bytes[at] != 0) return false;
    }
    return true;
}

// The kernel backs only whole huge pages on their boundaries: a block that asks for them is one.
TEST(FreshMemoryTest, BlocksFromTwoMebibytesUpAreWholeHugePagesOnTheirBoundary) {
    for (const std::uint64_t size : {huge_page, huge_page + 1, (std::uint64_t{3} << 20) + 123, std::uint64_t{18000064}}) {
        SCOPED_TRACE(size);
        char* block = static_cast<char*>(platform::allocate_block(size));
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % huge_page, 0u);
        const std::uint64_t whole = (size + huge_page - 1) / huge_page * huge_page;
        EXPECT_TRUE(all_zero(block, 0, whole));
        block[0] = 'a';
        block[whole - 1] = 'z';
        platform::free_block(block, size);
    }
}

// A block grown within its last huge page stays where it is; one grown past it moves whole. Either
// way it keeps its bytes and the new ones read as zero, also from below the threshold to above.
TEST(FreshMemoryTest, AGrownBlockKeepsItsBytesAcrossTheHugePageThreshold) {
    struct growth {
        std::uint64_t from;
        std::uint64_t to;
    };
    for (const growth g : {growth{std::uint64_t{1} << 20, std::uint64_t{5} << 20},
                           growth{std::uint64_t{3} << 20, (std::uint64_t{7} << 19)},
                           growth{std::uint64_t{3} << 20, std::uint64_t{9} << 20}}) {
        SCOPED_TRACE(std::to_string(g.from) + " to " + std::to_string(g.to));
        char* block = static_cast<char*>(platform::allocate_block(g.from));
        ASSERT_NE(block, nullptr);
        for (std::uint64_t at = 0; at < g.from; at += 4093) block[at] = static_cast<char>('a' + at % 26);
        block[g.from - 1] = '!';
        char* grown = static_cast<char*>(platform::grow_block(block, g.from, g.to));
        ASSERT_NE(grown, nullptr);
        bool kept = grown[g.from - 1] == '!';
        for (std::uint64_t at = 0; at < g.from - 1; at += 4093) kept = kept && grown[at] == static_cast<char>('a' + at % 26);
        EXPECT_TRUE(kept);
        EXPECT_TRUE(all_zero(grown, g.from, g.to));
        grown[g.to - 1] = 'z';
        platform::free_block(grown, g.to);
    }
}

// A unit's keys grow from the heap into a block of huge pages, and on within it, keeping them.
TEST(FreshMemoryTest, KeysGrowingPastTwoMebibytesMoveIntoABlockWhole) {
    keys::key_buffer buffer;
    std::uint64_t written = 0;
    auto fill_to = [&](std::uint64_t bytes) {
        ASSERT_TRUE(keys::reserve(buffer, static_cast<std::size_t>(bytes - written)));
        for (; written < bytes; ++written) buffer.bytes[written] = static_cast<char>('a' + written % 23);
        buffer.used = static_cast<std::size_t>(bytes);
    };
    fill_to(std::uint64_t{1} << 20);
    EXPECT_FALSE(buffer.in_block);
    fill_to(std::uint64_t{5} << 20);
    EXPECT_TRUE(buffer.in_block);
    fill_to(std::uint64_t{17} << 20);
    bool kept = true;
    for (std::uint64_t at = 0; at < written; ++at) kept = kept && buffer.bytes[at] == static_cast<char>('a' + at % 23);
    EXPECT_TRUE(kept);
    keys::release_key_buffer(buffer);
    EXPECT_EQ(buffer.bytes, nullptr);
}

class FreshMemoryOutputTest : public testing_support::folder_test {};

// Past 16 MiB every worker writes a unit of its own, in a block sized to the average unit. Here
// the sorted output is 30,000 short lines, then 3,000 of 6 KiB and one of 5 MiB: the units of long
// lines overflow their blocks and write in pieces, in turn, and the longest goes out past its block.
TEST_F(FreshMemoryOutputTest, UnitsFarLongerThanTheAverageAreWrittenWholeAndInOrder) {
    std::string input;
    std::uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<unsigned>(state >> 33);
    };
    auto add_line = [&input](char first, const std::string& rest) {
        input += first;
        input += rest;
        input += '\n';
    };
    for (int i = 0; i < 30000; ++i) add_line('a', std::to_string(next() % 1000000));
    for (int i = 0; i < 3000; ++i) add_line('b', std::to_string(next()).append(6144, 'x'));
    add_line('c', std::string(std::size_t{5} << 20, 'y'));
    // Shuffled line by line, so that the sort has work to do.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t end = input.find('\n', at);
        lines.push_back(input.substr(at, end + 1 - at));
        at = end + 1;
    }
    for (std::size_t i = lines.size() - 1; i > 0; --i) std::swap(lines[i], lines[next() % (i + 1)]);
    std::string shuffled;
    for (const std::string& line : lines) shuffled += line;
    ASSERT_GT(shuffled.size(), std::size_t{16} << 20);
    write_file(path("in.txt"), shuffled);

    const program_result theirs =
        run_program("/usr/bin/env", {"LC_ALL=C", testing_support::gnu_sort, "-k1,1", "in.txt"}, folder);
    ASSERT_EQ(theirs.status, 0);
    for (const bool to_file : {true, false}) {
        SCOPED_TRACE(to_file ? "-o out.txt" : "standard output");
        std::vector<std::string> arguments = {"LC_ALL=C", ROWSORT_BINARY, "-k1,1", "in.txt"};
        if (to_file) arguments.insert(arguments.end(), {"-o", "out.txt"});
        const program_result ours = run_program("/usr/bin/env", arguments, folder);
        EXPECT_EQ(ours.status, 0) << ours.errors;
        EXPECT_TRUE((to_file ? read_file(path("out.txt")) : ours.output) == theirs.output);
    }
}

}  // namespace
