// Lines longer than a chunk held by their place in the input: a run of held lines read back and
// merged with a run of bytes under each rule, its lines found in pieces of any size; a held line
// of an input changed after its chunks were read (its bytes with its times put back, its time of
// change, its size) is a damaged run; the chunk loop holds such a line only where it is asked to,
// and stores its bytes otherwise; and, end to end, rowsift under a small budget writes what the
// in-memory sort writes wherever the line stands and whatever its bytes, fails with the damaged-run
// message leaving the output as it was when its input changes before the merge, and keeps the
// line's bytes in its runs when the output is the input itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "external/held_lines.h"
#include "external/merge.h"
#include "external/runs.h"
#include "lines/input.h"
#include "order/rules.h"
#include "pipeline/sort_input.h"
#include "pipeline/sorted_content.h"
#include "platform/input_files.h"
#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::program_result;
using testing_support::read_file;
using testing_support::write_file;

// The input of the run-level tests: five long lines, each a held run. Two share their first
// 2000 bytes, beyond any head read, so that only their wholes order them; one holds a NUL near
// its start (its key ends there); the last has no line end and ends in a CR.
struct held_text {
    std::string text;
    std::vector<std::uint64_t> places;
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint64_t> end_bytes;
};

held_text long_lines() {
    held_text t;
    const auto add = [&t](const std::string& content, const std::string& end) {
        t.places.push_back(t.text.size());
        t.lengths.push_back(content.size());
        t.end_bytes.push_back(end.size());
        t.text += content + end;
    };
    add(std::string(3000, 'm'), "\r\n");
    add(std::string(2000, 'b') + "B" + std::string(500, 'x'), "\n");
    add(std::string(2000, 'b') + "a" + std::string(700, 'y'), "\r\n");
    add(std::string("Bb") + '\0' + std::string(1500, 'z'), "\r\n");
    add(std::string(1200, 'c') + "\r", "");
    return t;
}

// Short lines, under every rule in the order rowsift gives them, as one run of bytes.
const std::string ordinary_lines = "Bz\r\nb\r\nbbbb\r\nc\r\nmmmm\r\nzzz\r\n";

class HeldLineTest : public testing_support::folder_test {
protected:
    void TearDown() override {
        order::first_column = 0;
        order::key_length = 0;
        folder_test::TearDown();
    }

    // The runs of `in.txt`'s long lines, held, after a run of `ordinary` (sorted under `flags`).
    ::testing::AssertionResult hold_all(const held_text& t, const std::string& ordinary, unsigned flags) {
        write_file(path("in.txt"), t.text);
        if (lines::open_input(path("in.txt").c_str(), &in) != lines::open_result::ok) {
            return ::testing::AssertionFailure() << "in.txt does not open";
        }
        runs.head_bytes = external::line_head_bytes(flags);
        storage_folder.paths = {folder};
        if (!ordinary.empty()) {
            write_file(path("run"), ordinary);
            lines::line_store store;
            store.workers = &workers.pool;
            const ::testing::AssertionResult loaded = testing_support::load_whole_file(path("run"), store);
            if (!loaded) return loaded;
            if (external::write_run(runs, storage_folder, store) != external::run_write_result::written) {
                return ::testing::AssertionFailure() << "the run of bytes was not written";
            }
            lines::release_line_store(store);
        }
        runs.held.file = in.file;
        if (!platform::find_file_stamp(in.file, &runs.held.stamp)) return ::testing::AssertionFailure() << "no stamp";
        runs.held.head_bytes = 64;  // well short of the long lines, longer than any other
        runs.held.sort_flags = flags;
        std::vector<char> scratch(1000);
        for (const std::uint64_t place : t.places) {
            external::found_line found;
            if (external::find_held_line(in.file, in.size, runs.format, place, scratch.data(), scratch.size(), &found) !=
                external::read_status::ok) {
                return ::testing::AssertionFailure() << "the line at " << place << " was not found";
            }
            const std::string head = t.text.substr(place, std::min<std::uint64_t>(found.length, runs.head_bytes));
            if (!external::add_held_run(runs, place, found.length, found.check, head.data(), head.size())) {
                return ::testing::AssertionFailure() << "no memory";
            }
        }
        return ::testing::AssertionSuccess();
    }

    external::merge_result merge_into(const std::string& name, unsigned flags) {
        platform::file output;
        if (!platform::open_for_rewrite(path(name).c_str(), &output)) return external::merge_result::write_failed;
        order::line_order by;
        by.sort_flags = flags;
        const external::merge_plan plan = external::plan_merge(std::uint64_t{64} << 20, 3, runs.count);
        const external::merge_result result =
            external::merge_runs(runs, 0, runs.count, external::merge_target{output, 0, true, nullptr}, by, plan,
                                 workers.pool, nullptr);
        platform::close_file(output);
        return result;
    }

    void release() {
        external::release_runs(runs);
        lines::close_input(in);
    }

    testing_support::test_workers workers{3};
    lines::input in;
    external::run_set runs;
    external::temporary_folder storage_folder;
};

// The long lines in the order of their runs (the last, unended, still last).
std::string as_lines(const held_text& t) { return t.text; }

struct rule_case {
    const char* name;
    unsigned flags;
    std::uint32_t first_column;
    std::uint32_t key_length;
};

const rule_case rules[] = {
    {"whole lines", 0, 0, 0},
    {"case ignored", order::SORT_IGNORE_CASE, 0, 0},
    {"from the fourth byte", order::SORT_FIRST_COLUMN, 3, 0},
    {"the first 2100 bytes, past every head", order::SORT_KEY_LENGTH, 0, 2100},
    {"the first 5 bytes, case ignored", order::SORT_KEY_LENGTH | order::SORT_IGNORE_CASE, 0, 5},
};

TEST_F(HeldLineTest, HeldRunsAreReadBackFromTheInputAndMergedUnderEachRule) {
    const held_text t = long_lines();
    for (const rule_case& rule : rules) {
        SCOPED_TRACE(rule.name);
        order::first_column = rule.first_column;
        order::key_length = rule.key_length;
        const std::string ordinary =
            testing_support::stable_sorted_output(ordinary_lines, rule.flags, rule.first_column, rule.key_length);
        ASSERT_TRUE(hold_all(t, ordinary, rule.flags));
        EXPECT_EQ(merge_into("merged", rule.flags), external::merge_result::ok);
        // Nothing of the long lines went into the storage.
        std::uint64_t stored = 0;
        for (std::size_t b = 0; b < runs.blocks.count; ++b) stored += runs.blocks.at[b].stored;
        EXPECT_EQ(stored, ordinary.size());
        release();
        EXPECT_TRUE(testing_support::same_bytes(
            read_file(path("merged")),
            testing_support::stable_sorted_output(ordinary + as_lines(t), rule.flags, rule.first_column, rule.key_length)));
    }
}

TEST_F(HeldLineTest, ALineIsFoundWhateverThePiecesItIsReadIn) {
    const held_text t = long_lines();
    write_file(path("in.txt"), t.text);
    ASSERT_EQ(lines::open_input(path("in.txt").c_str(), &in), lines::open_result::ok);
    // Pieces of one byte, of two (a CR LF across two), and others whose ends fall on a CR.
    for (const std::uint64_t piece : std::vector<std::uint64_t>{1, 2, 3, 2001, 2502, 3001, 1 << 16}) {
        for (std::size_t k = 0; k < t.places.size(); ++k) {
            SCOPED_TRACE("pieces of " + std::to_string(piece) + ", line " + std::to_string(k));
            std::vector<char> scratch(piece);
            external::found_line found;
            ASSERT_EQ(external::find_held_line(in.file, in.size, runs.format, t.places[k], scratch.data(), piece, &found),
                      external::read_status::ok);
            EXPECT_EQ(found.length, t.lengths[k]);
            EXPECT_EQ(found.end_bytes, t.end_bytes[k]);
            external::found_line whole;
            std::vector<char> all(t.text.size());
            ASSERT_EQ(external::find_held_line(in.file, in.size, runs.format, t.places[k], all.data(), all.size(), &whole),
                      external::read_status::ok);
            EXPECT_EQ(found.check, whole.check);
        }
    }
    lines::close_input(in);
}

// What is done to the input between the finding of its held lines and the merge.
struct change_case {
    const char* name;
    void (*change)(int file, const held_text& t);
};

void put_back_times(int file, const struct stat& before) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(file, times), 0);
}

const change_case changes[] = {
    {"a byte of a line changed, its size and times put back",
     [](int file, const held_text& t) {
         struct stat before {};
         ASSERT_EQ(fstat(file, &before), 0);
         ASSERT_EQ(pwrite(file, "w", 1, static_cast<off_t>(t.places[1] + 2300)), 1);
         put_back_times(file, before);
     }},
    {"its time of change moved on, its bytes as they were",
     [](int file, const held_text&) {
         struct stat before {};
         ASSERT_EQ(fstat(file, &before), 0);
         struct timespec later = before.st_mtim;
         later.tv_sec += 1;
         const struct timespec times[2] = {before.st_atim, later};
         ASSERT_EQ(futimens(file, times), 0);
     }},
    {"a line appended, every held line as it was",
     [](int file, const held_text& t) { ASSERT_EQ(pwrite(file, "more\r\n", 6, static_cast<off_t>(t.text.size())), 6); }},
    {"cut short inside a held line",
     [](int file, const held_text& t) { ASSERT_EQ(ftruncate(file, static_cast<off_t>(t.places[2] + 100)), 0); }},
};

TEST_F(HeldLineTest, AHeldLineOfAChangedInputIsADamagedRun) {
    const held_text t = long_lines();
    for (const change_case& c : changes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(hold_all(t, ordinary_lines, 0));
        const int file = open(path("in.txt").c_str(), O_RDWR);
        ASSERT_GE(file, 0);
        c.change(file, t);
        close(file);
        EXPECT_EQ(merge_into("merged", 0), external::merge_result::damaged);
        release();
    }
}

// The chunk loop on a file with a line longer than a chunk, under `budget`.
struct chunked {
    std::uint64_t stored = 0;  // bytes the runs' blocks store
    bool held = false;         // a run holds a line by its place
    std::string written;
};

chunked sort_in_chunks(const std::string& name, const std::string& folder, std::uint64_t budget, bool hold) {
    chunked out;
    testing_support::test_workers workers(2);
    lines::input in;
    EXPECT_EQ(lines::open_input(name.c_str(), &in), lines::open_result::ok);
    pipeline::sort_settings settings;
    settings.budget = budget;
    settings.folders = {folder};
    settings.workers = &workers.pool;
    settings.hold_long_lines = hold;
    pipeline::sorted_input sorted;
    EXPECT_EQ(pipeline::sort_input(in, settings, &sorted), pipeline::sort_result::sorted);
    EXPECT_TRUE(sorted.in_runs);
    for (std::size_t b = 0; b < sorted.runs.blocks.count; ++b) out.stored += sorted.runs.blocks.at[b].stored;
    for (std::size_t r = 0; r < sorted.runs.count; ++r) out.held = out.held || sorted.runs.list[r].held;
    platform::file output;
    const std::string written_name = folder + "/written";
    unlink(written_name.c_str());
    EXPECT_TRUE(platform::open_for_rewrite(written_name.c_str(), &output));
    EXPECT_TRUE(pipeline::write_content(sorted, output, true, pipeline::content_use::last));
    platform::close_file(output);
    pipeline::release_sorted(sorted);
    lines::close_input(in);
    out.written = read_file(written_name);
    return out;
}

struct layout_case {
    const char* name;
    std::uint64_t budget;
    std::size_t before;  // bytes of short lines before the long line, and after it
    std::size_t line;
    std::size_t after;
};

const layout_case layouts[] = {
    // Its runs few enough for one merge.
    {"in the middle, one merge", std::uint64_t{16} << 20, std::size_t{1} << 20, std::size_t{24} << 20, std::size_t{1} << 20},
    // Two runs before it, merged in a pass that takes two at once: the held run stands alone.
    {"last, after a merge pass", std::uint64_t{4} << 20, std::size_t{3} << 19, std::size_t{8} << 20, 0},
};

TEST_F(HeldLineTest, TheChunkLoopHoldsALongLineOnlyWhereItIsAsked) {
    for (const layout_case& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string line(layout.line, 'q');
        const std::string text = testing_support::noise_lines(layout.before, 3) + line + "\n" +
                                 (layout.after > 0 ? testing_support::noise_lines(layout.after, 4) : "");
        write_file(path("in.txt"), text);
        const std::string expected = testing_support::stable_sorted_output(text);
        const chunked held = sort_in_chunks(path("in.txt"), folder, layout.budget, true);
        EXPECT_TRUE(held.held);
        EXPECT_LT(held.stored, text.size() - line.size() / 2) << "the long line went into the runs";
        EXPECT_TRUE(testing_support::same_bytes(held.written, expected));
        const chunked kept = sort_in_chunks(path("in.txt"), folder, layout.budget, false);
        EXPECT_FALSE(kept.held);
        EXPECT_GE(kept.stored, text.size()) << "the runs lack the long line's bytes";
        EXPECT_TRUE(testing_support::same_bytes(kept.written, expected));
    }
}

// End to end: rowsift under a budget whose chunks are far shorter than the long line, and whose
// merge takes two runs at once: a line first or last is merged from the input into the output, a
// line in the middle first into a run by a merge pass.
const char* const small_budget = "ROWSIFT_MEMORY=4M";

std::string long_line_input(const std::string& where, const std::string& end, bool repeated, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string line;
    line.reserve(std::size_t{2} << 20);
    for (std::size_t k = 0; k < (std::size_t{2} << 20); ++k) {
        // Random bytes but the line end, NULs among them; or one byte repeated, whose key is the whole.
        char byte = repeated ? 'q' : static_cast<char>(random() & 0xFF);
        if (byte == '\n') byte = 'n';
        line += byte;
    }
    std::string shorter;
    for (const std::string& each : {testing_support::noise_lines(std::size_t{1} << 19, seed + 1)}) {
        for (std::size_t at = 0; at < each.size();) {
            const std::size_t lf = each.find('\n', at);
            shorter += each.substr(at, lf - at) + end;
            at = lf + 1;
        }
    }
    const std::size_t half = shorter.find(end, shorter.size() / 2) + end.size();
    if (where == "first") return line + end + shorter;
    if (where == "middle") return shorter.substr(0, half) + line + end + shorter.substr(half);
    return shorter + line + end;
}

TEST_F(HeldLineTest, RowsiftWritesWhatTheInMemorySortWritesWhereverTheLongLineStands) {
    const std::vector<std::vector<std::string>> rule_options = {{}, {"-i"}, {"-f3"}, {"-l5"}, {"-i", "-f2", "-l9"}};
    for (const char* where : {"first", "middle", "last"}) {
        for (const char* end : {"\r\n", "\n"}) {
            for (const bool repeated : {false, true}) {
                write_file(path("in.txt"), long_line_input(where, end, repeated, 11));
                for (const std::vector<std::string>& options : rule_options) {
                    std::string shown;
                    for (const std::string& o : options) shown += o + " ";
                    SCOPED_TRACE(std::string(where) + (end[0] == '\r' ? ", CR LF, " : ", LF, ") +
                                 (repeated ? "one byte repeated, " : "random bytes, ") + shown);
                    std::vector<std::string> in_memory = options;
                    in_memory.insert(in_memory.end(), {"in.txt", "memory.txt"});
                    ASSERT_EQ(testing_support::run_rowsift(in_memory, folder).status, 0);
                    std::vector<std::string> command = {small_budget, ROWSIFT_BINARY};
                    command.insert(command.end(), options.begin(), options.end());
                    command.insert(command.end(), {"in.txt", "chunked.txt"});
                    const program_result result = testing_support::run_program("/usr/bin/env", command, folder);
                    ASSERT_EQ(result.status, 0) << result.output;
                    EXPECT_TRUE(testing_support::same_bytes(read_file(path("chunked.txt")), read_file(path("memory.txt"))));
                }
            }
        }
    }
}

// A merge on one CPU, so that its first read of the runs comes before it reads any held line.
void one_cpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        cpu_set_t all;
        if (sched_getaffinity(0, sizeof all, &all) == 0 && CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    (void)sched_setaffinity(0, sizeof one, &one);
}

class HeldLineEndToEndTest : public HeldLineTest {
protected:
    void SetUp() override {
        HeldLineTest::SetUp();
        char real[PATH_MAX];
        ASSERT_NE(realpath(testing_support::make_temporary_folder().c_str(), real), nullptr);
        spill = real;
    }
    void TearDown() override {
        testing_support::remove_tree(spill);
        HeldLineTest::TearDown();
    }

    program_result run_changed(const std::string& how, const std::string& output) {
        unlink(path("change.log").c_str());
        const std::vector<std::string> command = {
            "LD_PRELOAD=" INPUT_CHANGE_SHIM, "INPUT_CHANGE_FOLDER=" + spill, "INPUT_CHANGE_FILE=" + path("in.txt"),
            "INPUT_CHANGE=" + how,           "INPUT_CHANGE_REPORT=" + path("change.log"),
            "TMPDIR=" + spill,               small_budget,
            ROWSIFT_BINARY,                  "in.txt",
            output,
        };
        return testing_support::run_program("/usr/bin/env", command, folder, one_cpu);
    }

    std::string spill;
};

TEST_F(HeldLineEndToEndTest, AnInputChangedBeforeTheMergeFailsItAndLeavesTheOutputAsItWas) {
#ifdef ROWSIFT_UNDER_SANITIZER
    GTEST_SKIP() << "a preloaded library would come before the sanitizers' runtime";
#endif
    const std::string text = long_line_input("middle", "\r\n", false, 5);
    // Within the long line, which fills most of the file, at a byte that no flip makes a line end.
    std::size_t inside = text.size() / 2;
    while (std::strchr("\n\v\f\r", text[inside]) != nullptr) ++inside;
    for (const std::string& how : {"flip:" + std::to_string(inside), std::string("touch"), std::string("grow"),
                                  "cut:" + std::to_string(inside)}) {
        SCOPED_TRACE(how);
        write_file(path("in.txt"), text);
        write_file(path("out.txt"), "the old output\r\n");
        const program_result result = run_changed(how, "out.txt");
        ASSERT_TRUE(file_exists(path("change.log"))) << "the input was not changed: " << result.output;
        EXPECT_EQ(result.status, 1) << result.output;
        const std::string message = "Failed to read temporary file in " + spill + "!\n";
        ASSERT_GE(result.output.size(), message.size()) << result.output;
        EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message);
        EXPECT_EQ(read_file(path("out.txt")), "the old output\r\n");
    }
}

TEST_F(HeldLineEndToEndTest, SortedInPlaceTheLongLineStaysInTheRuns) {
#ifdef ROWSIFT_UNDER_SANITIZER
    GTEST_SKIP() << "a preloaded library would come before the sanitizers' runtime";
#endif
    const std::string text = long_line_input("middle", "\r\n", false, 6);
    const std::size_t inside = text.size() / 2;
    write_file(path("in.txt"), text);
    const std::string expected = testing_support::stable_sorted_output(text);
    // Its runs hold the line as it was read: the input's later change is not in the output.
    const program_result result = run_changed("flip:" + std::to_string(inside), "in.txt");
    ASSERT_TRUE(file_exists(path("change.log"))) << "the input was not changed: " << result.output;
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(testing_support::same_bytes(read_file(path("in.txt")), expected));
}

}  // namespace
