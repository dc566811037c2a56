// Runs in blocks on their own: the blocks a job writes through the block storer and their index
// (each block's place, size and the head of the line it begins), merged back to the bytes written;
// a stored file, packed or not, cut short or with a byte changed anywhere is a damaged run, never
// other lines; and the decision to pack, on text that packs and on text that does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "external/merge.h"
#include "external/run_blocks.h"
#include "external/run_reading.h"
#include "external/runs.h"
#include "lines/block_writer.h"
#include "platform/input_files.h"
#include "platform/temporary_files.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::read_file;

// Sorted lines ending in CR LF, from `seed`: shared heads and repeats, so that they pack, and
// now and then a line longer than a block, which leaves blocks with no head of their own.
std::vector<std::string> sorted_lines(std::size_t count, std::uint64_t seed, bool long_lines) {
    std::mt19937_64 random(seed);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = "key-" + std::to_string(random() % 5000);
        line.append(random() % 30, static_cast<char>('a' + random() % 3));
        if (long_lines && random() % 3000 == 0) line.append(200000 + random() % 1000, 'z');
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string as_written(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

class RunBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing_support::make_temporary_folder();
        ASSERT_FALSE(folder.empty());
        temporary.paths = {folder};
        ASSERT_NO_FATAL_FAILURE(start_runs(true));
    }
    // An empty run set, its blocks packed or stored as written.
    void start_runs(bool packed) {
        external::release_runs(runs);
        runs.packed = packed;
        runs.head_bytes = external::line_head_bytes(0);
        ASSERT_TRUE(external::create_storage(temporary, &runs.storage));
    }
    void TearDown() override {
        external::release_runs(runs);
        testing_support::remove_tree(folder);
    }

    // Writes `lines` as the next run through a block job of a few units, as the chunked path
    // does, the units taking their places in turn.
    void write_packed_run(const std::vector<std::string>& lines) {
        external::block_storer packer;
        external::begin_storing(packer, runs.storage, runs.stored, &runs.blocks, runs.head_bytes, runs.packed, runs.format);
        lines::block_job job;
        job.file = runs.storage;
        job.at_offsets = true;
        job.offset = runs.end;
        job.log = &runs.starts;
        job.sink = &packer.sink;
        const std::size_t units = 3;
        ASSERT_TRUE(lines::begin_block_job(job, units));
        std::vector<char> block(std::size_t{300} << 10);
        std::uint64_t size = 0;
        for (std::size_t u = 0; u < units; ++u) {
            lines::unit_output out = lines::begin_unit(job, u, block.data(), block.size(), 0);
            for (std::size_t i = u * lines.size() / units; i < (u + 1) * lines.size() / units; ++i) {
                ASSERT_TRUE(lines::put_line(out, lines[i].data(), lines[i].size()));
                size += lines[i].size() + 2;
            }
            lines::end_unit(out);
        }
        ASSERT_TRUE(lines::end_block_job(job));
        ASSERT_TRUE(external::end_storing(packer));
        runs.stored = packer.stored_end.load();
        ASSERT_TRUE(external::add_run(runs, runs.end, size));
        runs.end += size;
    }

    // Merges every run into a file, on `threads` workers with many slices.
    external::merge_result merge_all(std::string* merged, unsigned threads = 3) {
        const std::string name = folder + "/merged";
        platform::file output;
        EXPECT_TRUE(platform::open_for_rewrite(name.c_str(), &output));
        testing_support::test_workers workers(threads);
        const external::merge_plan plan = external::plan_merge(std::uint64_t{64} << 20, threads, runs.count,
                                                               external::longest_line_bound(runs), runs.packed);
        const external::merge_result result = external::merge_runs(
            runs, 0, runs.count, external::merge_target{output, 0, true, nullptr}, order::line_order{}, plan, workers.pool, nullptr);
        EXPECT_TRUE(platform::close_file(output));
        *merged = read_file(name);
        return result;
    }

    std::string folder;
    external::temporary_folder temporary;
    external::run_set runs;
};

TEST_F(RunBlocksTest, TheIndexGivesEveryBlockItsPlaceAndTheHeadOfTheLineItBegins) {
    const std::string text = as_written(sorted_lines(60000, 1, true));
    ASSERT_NO_FATAL_FAILURE(write_packed_run(sorted_lines(60000, 1, true)));
    const external::block_index& index = runs.blocks;
    ASSERT_GT(index.count, 10u);
    std::uint64_t offset = 0;
    std::uint64_t stored = 0;
    std::size_t headless = 0;
    for (std::size_t b = 0; b < index.count; ++b) {
        SCOPED_TRACE(b);
        const external::block_entry& entry = index.at[b];
        ASSERT_EQ(entry.offset, offset);  // one after another, no gap
        ASSERT_LE(entry.size, external::run_block_bytes);
        stored += entry.stored;
        const bool begins_line = offset == 0 || text[offset - 1] == '\n';
        EXPECT_EQ(entry.line_start, begins_line);
        if (entry.head == nullptr) {
            ++headless;
            EXPECT_FALSE(begins_line && text.find('\n', offset) - offset < entry.size);
        } else {
            ASSERT_TRUE(begins_line);
            const std::size_t line_end = text.find("\r\n", offset);
            EXPECT_EQ(std::string(entry.head, entry.head_length),
                      text.substr(offset, std::min<std::size_t>(line_end - offset, runs.head_bytes)));
        }
        // Cut after a line end wherever one falls in the block.
        if (b + 1 < index.count && text.substr(offset, entry.size).find('\n') != std::string::npos) {
            EXPECT_EQ(text[offset + entry.size - 1], '\n');
        }
        offset += entry.size;
    }
    EXPECT_EQ(offset, text.size());
    EXPECT_GT(headless, 0u) << "no line longer than a block";
    EXPECT_LT(stored, text.size() / 2) << "these lines pack well";
    std::string merged;
    EXPECT_EQ(merge_all(&merged), external::merge_result::ok);
    EXPECT_TRUE(testing_support::same_bytes(merged, text));
}

// Runs merged from packed blocks, slices found through the heads: the stable sorted whole.
TEST_F(RunBlocksTest, PackedRunsMergeToTheSortedWhole) {
    std::string all;
    for (std::uint64_t seed : {2u, 3u, 4u, 5u}) {
        const std::vector<std::string> lines = sorted_lines(40000, seed, seed == 3);
        ASSERT_NO_FATAL_FAILURE(write_packed_run(lines));
        all += as_written(lines);
    }
    std::string merged;
    EXPECT_EQ(merge_all(&merged), external::merge_result::ok);
    EXPECT_TRUE(testing_support::same_bytes(merged, testing_support::stable_sorted_output(all, 0, 0, 0)));
}

// The stored file cut short, or one byte of it changed (in a block's first, middle or last
// byte, in blocks early and late), packed or stored as written: the merge finds the run damaged
// and writes no line that was not written. On one worker its slices go in order, so what it
// wrote before it failed is a head of the run's bytes.
TEST_F(RunBlocksTest, ACutOrChangedBlockIsADamagedRunNeverOtherLines) {
    for (const bool packed : {true, false}) {
        SCOPED_TRACE(packed ? "packed" : "stored as written");
        ASSERT_NO_FATAL_FAILURE(start_runs(packed));
        const std::vector<std::string> lines = sorted_lines(50000, 6, false);
        ASSERT_NO_FATAL_FAILURE(write_packed_run(lines));
        const std::string text = as_written(lines);
        const std::string stored = read_file("/proc/self/fd/" + std::to_string(runs.storage.descriptor));
        ASSERT_EQ(stored.size(), runs.stored);
        ASSERT_EQ(stored.size() < text.size(), packed);
        std::vector<std::uint64_t> places;
        for (std::size_t b : {std::size_t{0}, runs.blocks.count / 2, runs.blocks.count - 1}) {
            const external::block_entry& entry = runs.blocks.at[b];
            places.insert(places.end(), {entry.place, entry.place + entry.stored / 2, entry.place + entry.stored - 1});
        }
        for (std::uint64_t place : places) {
            SCOPED_TRACE(testing::Message() << "byte " << place << " changed");
            for (unsigned flip : {0x01u, 0x80u, 0xFFu}) {
                std::string changed = stored;
                changed[place] = static_cast<char>(static_cast<unsigned char>(changed[place]) ^ flip);
                ASSERT_TRUE(platform::write_all_at(runs.storage, changed.data(), changed.size(), 0));
                std::string merged;
                EXPECT_EQ(merge_all(&merged, 1), external::merge_result::damaged);
                EXPECT_EQ(text.compare(0, merged.size(), merged), 0) << "lines that were not written";
            }
        }
        ASSERT_TRUE(platform::write_all_at(runs.storage, stored.data(), stored.size(), 0));
        std::string merged;
        ASSERT_EQ(merge_all(&merged), external::merge_result::ok);
        EXPECT_TRUE(testing_support::same_bytes(merged, text));
        for (std::uint64_t size : {runs.stored - 1, runs.stored / 2, std::uint64_t{0}}) {
            SCOPED_TRACE(testing::Message() << "cut to " << size << " bytes");
            ASSERT_EQ(ftruncate(runs.storage.descriptor, static_cast<off_t>(size)), 0);
            EXPECT_EQ(merge_all(&merged, 1), external::merge_result::damaged);
            EXPECT_EQ(text.compare(0, merged.size(), merged), 0) << "lines that were not written";
        }
    }
}

// Text with repeats packs below the share that pays; random bytes and random printable text,
// which LZ4 finds no repeats in, do not.
TEST(RunPacking, TextThatPacksIsPackedAndRandomTextIsNot) {
    std::mt19937_64 random(9);
    std::string printable;
    std::string bytes;
    while (printable.size() < (std::size_t{1} << 20)) {
        printable += static_cast<char>(' ' + random() % 95);
        bytes += static_cast<char>(random());
        if (random() % 60 == 0) printable += '\n';
    }
    const std::string logs = as_written(sorted_lines(30000, 10, false));
    EXPECT_LT(external::packed_share(logs.data(), logs.size()), external::packing_pays_below);
    EXPECT_GE(external::packed_share(printable.data(), printable.size()), external::packing_pays_below);
    EXPECT_GE(external::packed_share(bytes.data(), bytes.size()), external::packing_pays_below);
    // Stored as they are, such blocks take no more than their size.
    EXPECT_LE(external::packed_share(bytes.data(), bytes.size()), 1.0);
    EXPECT_EQ(external::packed_share("", 0), 1.0);
    // The room counted for packed runs: the share with its margin, never more than the bytes.
    EXPECT_EQ(external::packed_room(1000, 0.2), static_cast<std::uint64_t>((0.2 + external::packed_share_margin) * 1000));
    EXPECT_EQ(external::packed_room(1000, 0.95), 1000u);
}

}  // namespace
