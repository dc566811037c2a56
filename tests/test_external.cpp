// The external sort and the stream inputs, run through the built program. Inputs many times a
// tiny ROWSIFT_MEMORY are sorted in chunks and merged in several passes and must come out byte for
// byte as the in-memory path writes them, under every rule; pipes, FIFOs and files of size 0 are
// read to their end; a bad budget setting stops the run before anything else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "external/merge.h"
#include "external/run_blocks.h"
#include "external/run_reading.h"
#include "external/runs.h"
#include "lines/block_writer.h"
#include "line_oracle.h"
#include "platform/input_files.h"
#include "platform/progress.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::folder_listing;
using testing_support::progress_through_sorting;
using testing_support::is_success_output;
using testing_support::standard_input_from_pipe;
using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::usage_text;
using testing_support::write_file;

// Small enough that a few megabytes make dozens of runs and more than one merge pass.
const char* const tiny_budget = "ROWSIFT_MEMORY=256K";

// Lines that tell the rules apart and catch a merge that is not stable: mixed case, shared
// heads, many exact and case-blind duplicates, lines shorter than the columns, CRs inside lines,
// content NULs, LF and CR LF ends, empty lines, a few lines longer than a chunk, and a last line
// without a line end.
std::string mixed_lines(std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> pool;
    for (int i = 0; i < 300; ++i) {
        std::string line(random() % 12, 'a');
        for (char& c : line) c = "aAbBcC\t \r"[random() % 9];
        pool.push_back(line);
    }
    std::string text;
    while (text.size() < bytes) {
        std::string line;
        switch (random() % 10) {
            case 0:
            case 1:
            case 2: line = pool[random() % pool.size()]; break;
            case 3: line = "head-" + pool[random() % pool.size()] + std::to_string(random() % 50); break;
            case 4: line = std::string(1, static_cast<char>('a' + random() % 3)); break;
            case 5: line = pool[random() % pool.size()] + std::string(1, '\0') + std::to_string(random() % 7); break;
            case 6:
                if (random() % 400 == 0) line = std::string(300000 + random() % 1000, static_cast<char>('k' + random() % 3));
                break;
            default:
                line.resize(random() % 40);
                for (char& c : line) c = static_cast<char>(random() % 2 ? 'A' + random() % 26 : 'a' + random() % 26);
        }
        text += line + (random() % 3 == 0 ? "\n" : "\r\n");
    }
    return text + "last line without an end";
}

// Lines of random printable bytes, with the same odd content now and then (CRs and NULs inside
// a line, LF and CR LF ends, repeats, empty lines): text whose runs do not pack.
std::string noisy_lines(std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> seen;
    std::string text;
    while (text.size() < bytes) {
        std::string line;
        if (!seen.empty() && random() % 10 == 0) {
            line = seen[random() % seen.size()];
        } else {
            line.resize(random() % 60);
            for (char& c : line) c = static_cast<char>(' ' + random() % 95);
            if (random() % 20 == 0 && !line.empty()) line[random() % line.size()] = "\r\0"[random() % 2];
            if (seen.size() < 1000) seen.push_back(line);
        }
        text += line + (random() % 3 == 0 ? "\n" : "\r\n");
    }
    return text;
}

// Whether the runs of `text` are packed: its lines sorted, as the chunked path judges them.
bool packs(const std::string& text) {
    const std::string sorted = testing_support::stable_sorted_output(text, 0, 0, 0);
    return external::packed_share(sorted.data(), std::min<std::size_t>(sorted.size(), std::size_t{1} << 20)) <
           external::packing_pays_below;
}

class ExternalTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing_support::make_temporary_folder();
        ASSERT_FALSE(folder.empty());
        spill = folder + "/spill";
        ASSERT_EQ(mkdir(spill.c_str(), 0755), 0);
    }
    void TearDown() override { testing_support::remove_tree(folder); }
    std::string path(const std::string& name) const { return folder + "/" + name; }

    // rowsift with `environment` (NAME=value) added, its temporary files in `spill`.
    program_result run_with(std::vector<std::string> environment, const std::vector<std::string>& arguments,
                            const std::function<void()>& in_child = {},
                            const std::function<void(int pid)>& while_running = {}) const {
        environment.push_back("TMPDIR=" + spill);
        environment.push_back(ROWSIFT_BINARY);
        environment.insert(environment.end(), arguments.begin(), arguments.end());
        return run_program("/usr/bin/env", environment, folder, in_child, while_running);
    }

    std::string folder;
    std::string spill;
};

struct rule_case {
    const char* name;
    std::vector<std::string> options;
};

const std::vector<rule_case> rule_cases = {
    {"exact", {}},
    {"case-blind", {"-i"}},
    {"from column 3", {"-f3"}},
    {"from column 1", {"-f1"}},
    {"past most lines", {"-f30"}},
    {"2 bytes", {"-l2"}},
    {"12 bytes", {"-l12"}},
    {"case-blind, 3 bytes", {"-i", "-l3"}},
    {"from column 2, 4 bytes", {"-f2", "-l4"}},
    {"case-blind from column 4", {"-i", "-f4"}},
    {"case-blind from column 2, 9 bytes", {"-i", "-f2", "-l9"}},
    {"nothing compared", {"-l0"}},
};

// Packed runs and runs stored as written alike.
TEST_F(ExternalTest, EveryRuleGivesTheInMemoryOutputByteForByte) {
    const std::string packing = mixed_lines(std::size_t{3} << 20, 7);
    const std::string noise = noisy_lines(std::size_t{3} << 20, 7);
    ASSERT_TRUE(packs(packing));
    ASSERT_FALSE(packs(noise));
    for (const std::string* text : {&packing, &noise}) {
    const std::string& input = *text;
    write_file(path("in.txt"), input);
    const std::size_t lines = testing_support::lines_of(input).size();
    for (const rule_case& c : rule_cases) {
        SCOPED_TRACE(std::string(c.name) + (text == &packing ? ", packed" : ", not packed"));
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"in.txt", "memory.txt"});
        const program_result in_memory = run_with({}, arguments);
        ASSERT_TRUE(is_success_output(in_memory.output, "in.txt", lines)) << in_memory.output;
        arguments.back() = "chunks.txt";
        const program_result in_chunks = run_with({tiny_budget}, arguments);
        EXPECT_TRUE(is_success_output(in_chunks.output, "in.txt", lines)) << in_chunks.output;
        EXPECT_EQ(in_chunks.errors, "");
        EXPECT_TRUE(read_file(path("chunks.txt")) == read_file(path("memory.txt"))) << "the outputs differ";
        EXPECT_EQ(folder_listing(spill), "");
    }
    EXPECT_EQ(read_file(path("in.txt")), input);
    }
}

// In place too: the sorted text replaces the input, through another name as well.
TEST_F(ExternalTest, AFileLargerThanTheBudgetIsSortedInPlace) {
    const std::string input = mixed_lines(std::size_t{2} << 20, 8);
    write_file(path("in.txt"), input);
    ASSERT_TRUE(is_success_output(run_with({}, {"-i", "in.txt", "expected.txt"}).output, "in.txt",
                                  testing_support::lines_of(input).size()));
    ASSERT_EQ(link(path("in.txt").c_str(), path("link.txt").c_str()), 0);
    struct stat before {};
    stat(path("in.txt").c_str(), &before);
    const program_result result = run_with({tiny_budget}, {"-i", "in.txt", "link.txt"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(read_file(path("in.txt")) == read_file(path("expected.txt")));
    struct stat after {};
    stat(path("in.txt").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
}

// The runs' storage spreads over several files only while descriptors are to spare: under a
// low open-file limit a sort of several merge passes still finds descriptors for each pass's new
// storage and for the output.
TEST_F(ExternalTest, ALowOpenFileLimitStillSortsInSeveralPasses) {
    const std::string input = mixed_lines(std::size_t{2} << 20, 10);
    write_file(path("in.txt"), input);
    run_with({}, {"in.txt", "expected.txt"});
    for (const rlim_t limit : {rlim_t{10}, rlim_t{12}, rlim_t{16}}) {
        SCOPED_TRACE("open-file limit " + std::to_string(limit));
        const auto limited = [limit] {
            rlimit low{limit, limit};
            setrlimit(RLIMIT_NOFILE, &low);
        };
        const program_result result =
            run_program("/usr/bin/env", {tiny_budget, ROWSIFT_BINARY, "in.txt", "out.txt"}, folder, limited);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(read_file(path("out.txt")) == read_file(path("expected.txt")));
    }
}

// Without TMPDIR the runs go in the output's folder, and nothing of them is left there.
TEST_F(ExternalTest, WithoutTmpdirTheRunsGoBesideTheOutput) {
    const std::string input = mixed_lines(std::size_t{1} << 20, 9);
    write_file(path("in.txt"), input);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    const program_result result =
        run_program("/usr/bin/env", {"-u", "TMPDIR", tiny_budget, ROWSIFT_BINARY, "in.txt", "out/sorted.txt"}, folder);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(read_file(path("out/sorted.txt")) == [&] {
        run_with({}, {"in.txt", "expected.txt"});
        return read_file(path("expected.txt"));
    }());
    EXPECT_EQ(folder_listing(path("out")), "sorted.txt ");
}

TEST_F(ExternalTest, ABadMemorySettingStopsTheRunBeforeAnythingElse) {
    write_file(path("in.txt"), "b\na\n");
    const std::string message = "ROWSIFT_MEMORY must be a whole number of bytes, with an optional K, M or G suffix!\n";
    for (const char* value : {"0", "1.5G", "12X", "-4K", " 1M", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("ROWSIFT_MEMORY='") + value + "'");
        const program_result result = run_with({std::string("ROWSIFT_MEMORY=") + value}, {"in.txt", "out.txt"});
        EXPECT_EQ(result.output, message);
        EXPECT_EQ(result.status, 1);
        EXPECT_FALSE(file_exists(path("out.txt")));
        // Even before the usage text.
        EXPECT_EQ(run_with({std::string("ROWSIFT_MEMORY=") + value}, {}).output, message);
    }
    EXPECT_EQ(read_file(path("in.txt")), "b\na\n");
    const program_result good = run_with({"ROWSIFT_MEMORY=1g"}, {"in.txt", "out.txt"});
    EXPECT_TRUE(is_success_output(good.output, "in.txt", 2)) << good.output;
    EXPECT_EQ(read_file(path("out.txt")), "a\r\nb\r\n");
    // An empty setting is no setting, as an empty TMPDIR is.
    std::remove(path("out.txt").c_str());
    const program_result empty = run_with({"ROWSIFT_MEMORY=", "TMPDIR="}, {"in.txt", "out.txt"});
    EXPECT_TRUE(is_success_output(empty.output, "in.txt", 2)) << empty.output;
    EXPECT_EQ(read_file(path("out.txt")), "a\r\nb\r\n");
}

// A pipe is read to its end: what fits stays in memory, a longer one is sorted in chunks; either
// way the output is what the same bytes in a file give.
TEST_F(ExternalTest, InputFromAPipeIsReadToItsEnd) {
    struct pipe_case {
        const char* name;
        std::string input;
        std::vector<std::string> environment;
        std::string input_name;
    };
    const std::vector<pipe_case> cases = {
        {"two lines", "b\na\n", {}, "/dev/stdin"},
        {"empty", "", {}, "/dev/stdin"},
        {"larger than the budget", mixed_lines(std::size_t{2} << 20, 10), {tiny_budget}, "/dev/stdin"},
        {"through /proc/self/fd/0", mixed_lines(std::size_t{1} << 20, 11), {tiny_budget}, "/proc/self/fd/0"},
        {"in memory, a few megabytes", mixed_lines(std::size_t{5} << 20, 12), {}, "/dev/stdin"},
    };
    for (const pipe_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.txt"), c.input);
        run_with({}, {"-i", "in.txt", "expected.txt"});
        const program_result result = run_with(c.environment, {"-i", c.input_name, "out.txt"}, standard_input_from_pipe(c.input));
        const std::size_t lines = testing_support::lines_of(c.input).size();
        if (lines == 0) {
            EXPECT_EQ(result.output, progress_through_sorting(c.input_name) + "Saving...\n");
        } else {
            EXPECT_TRUE(is_success_output(result.output, c.input_name, lines)) << result.output;
        }
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(read_file(path("out.txt")) == read_file(path("expected.txt")));
        EXPECT_EQ(folder_listing(spill), "");
    }
}

// A FIFO whose writer comes late and delivers in dribs and drabs: the run waits for it and reads
// to its end, in memory and in chunks.
TEST_F(ExternalTest, AFifoWithASlowWriterIsReadToItsEnd) {
    const std::string input = mixed_lines(std::size_t{1} << 20, 13);
    write_file(path("in.txt"), input);
    run_with({}, {"in.txt", "expected.txt"});
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    for (const std::vector<std::string>& environment : {std::vector<std::string>{}, std::vector<std::string>{tiny_budget}}) {
        SCOPED_TRACE(environment.empty() ? "in memory" : "in chunks");
        bool delivered = false;
        const program_result result = run_with(environment, {"fifo", "out.txt"}, {}, [&](int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Blocks until the run opens the FIFO for reading; it is the only reader.
            const int fd = open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            const std::size_t piece = input.size() / 8 + 1;
            bool all = true;
            for (std::size_t done = 0; done < input.size() && all; done += piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                const std::size_t size = std::min(piece, input.size() - done);
                all = write(fd, input.data() + done, size) == static_cast<ssize_t>(size);
            }
            close(fd);
            delivered = all;
        });
        EXPECT_TRUE(delivered);
        EXPECT_TRUE(is_success_output(result.output, "fifo", testing_support::lines_of(input).size())) << result.output;
        EXPECT_TRUE(read_file(path("out.txt")) == read_file(path("expected.txt")));
    }
}

// A file whose size reads as 0 but that has content, made by the kernel as it is read, is read
// as a stream: its lines are not dropped.
TEST_F(ExternalTest, AProcFileOfSizeZeroGivesItsLines) {
    const program_result result = run_with({}, {"/proc/self/status", "out.txt"});
    EXPECT_EQ(result.status, 0) << result.output;
    const std::vector<std::string> lines = testing_support::lines_of(read_file(path("out.txt")));
    ASSERT_GT(lines.size(), 10u);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Name:\trowsift"), lines.end());
}

// The merge's progress counts each output byte once, whatever it reads back from the runs: the
// Saving step's share ends at its total, not at twice it.
TEST_F(ExternalTest, AMergeCountsEachByteItWritesOnce) {
    std::string first;
    std::string second;
    for (int i = 0; i < 40000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "line %08d\r\n", 2 * i);
        first += line;
        std::snprintf(line, sizeof line, "line %08d\r\n", 2 * i + 1);
        second += line;
    }
    testing_support::test_workers workers(3);
    // Written as the chunked path writes its runs, into storage in the test's folder.
    external::run_set runs;
    runs.head_bytes = external::line_head_bytes(0);
    external::temporary_folder storage_folder;
    storage_folder.paths = {folder};
    for (const std::string* run : {&first, &second}) {
        write_file(path("run"), *run);
        lines::line_store store;
        store.workers = &workers.pool;
        ASSERT_TRUE(testing_support::load_whole_file(path("run"), store));
        ASSERT_EQ(external::write_run(runs, storage_folder, store), external::run_write_result::written);
        lines::release_line_store(store);
    }
    platform::file output;
    ASSERT_TRUE(platform::open_for_rewrite(path("merged").c_str(), &output));
    const external::merge_plan plan = external::plan_merge(std::uint64_t{64} << 20, 3, runs.count);
    platform::step_progress meter;
    EXPECT_EQ(external::merge_runs(runs, 0, runs.count, external::merge_target{output, 0, true, nullptr}, order::line_order{}, plan,
                                   workers.pool, &meter),
              external::merge_result::ok);
    EXPECT_EQ(meter.done.load(), first.size() + second.size());
    EXPECT_TRUE(platform::close_file(output));
    external::release_runs(runs);
    EXPECT_TRUE(testing_support::same_bytes(read_file(path("merged")),
                                            testing_support::stable_sorted_output(first + second, 0, 0, 0)));
}

}  // namespace
