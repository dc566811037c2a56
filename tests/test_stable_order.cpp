// The built program keeps lines with equal keys in their input order, under every rule and at
// every thread count: the same input and settings give the same bytes on every run, so outputs
// can be diffed, checksummed and sorted again by another key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <sched.h>

#include "program_runner.h"
#include "test_support.h"

namespace {

using testing_support::program_result;
using testing_support::read_file;
using testing_support::run_rowsift;
using testing_support::write_file;

class StableOrder : public testing_support::folder_test {
protected:
    // Sorts `input` with `options` on the first `cpus` CPUs (0: all) and returns the output file.
    std::string sorted(const std::string& input, const std::vector<std::string>& options, unsigned cpus = 0) {
        write_file(path("in.txt"), input);
        std::vector<std::string> arguments = options;
        arguments.push_back("in.txt");
        arguments.push_back("out.txt");
        const program_result result = run_rowsift(arguments, folder, [cpus] {
            if (cpus == 0) return;
            cpu_set_t set;
            CPU_ZERO(&set);
            for (unsigned cpu = 0; cpu < cpus; ++cpu) CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        });
        EXPECT_EQ(result.status, 0) << result.output;
        return read_file(path("out.txt"));
    }
};

struct fixture_case {
    const char* what;
    std::vector<std::string> options;
    std::string input;
    std::string output;
};

// Small enough to read, and each with a group of equal keys whose order the rule leaves open.
TEST_F(StableOrder, EqualKeysKeepTheirInputOrder) {
    const fixture_case cases[] = {
        {"case-blind ties", {"-i"}, "b\r\nB\r\na\r\nA\r\nB\r\n", "a\r\nA\r\nb\r\nB\r\nB\r\n"},
        {"short lines, all last", {"-f3"}, "zz\r\nb\r\nxyc\r\nxya\r\na\r\n", "zz\r\nxya\r\nxyc\r\nb\r\na\r\n"},
        {"the same first bytes", {"-l2"}, "abz\r\nabc\r\naa\r\nab\r\n", "aa\r\nabz\r\nabc\r\nab\r\n"},
        {"keys that end at a NUL", {}, std::string("a\0z\r\na\0b\r\na\r\n", 13), std::string("a\0z\r\na\0b\r\na\r\n", 13)},
        {"a reversed file with ties", {"-i"}, "c\r\nC\r\nb\r\nB\r\na\r\nA\r\n", "a\r\nA\r\nb\r\nB\r\nc\r\nC\r\n"},
    };
    for (const fixture_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorted(c.input, c.options), c.output);
    }
}

// Words in mixed case and a few columns: many lines equal under each rule below, far more than a
// small fixture, so that the engine's parallel paths handle the ties.
std::string many_ties(std::size_t lines) {
    static const char* const words[] = {"apple", "Apple", "APPLE", "pear", "Pear", "fig", "FIG", "f", ""};
    std::mt19937_64 random(99);
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
        text += words[random() % 9];
        text += ' ';
        text += words[random() % 9];
        text += std::to_string(random() % 50);
        text += random() % 4 == 0 ? "\n" : "\r\n";
    }
    return text;
}

struct setting_case {
    std::vector<std::string> options;
    unsigned sort_flags;
    std::uint32_t first_column;
    std::uint32_t key_length;
};

// The same bytes on one, two, three and all CPUs, and they are the stable order.
TEST_F(StableOrder, TheSameBytesAtEveryThreadCount) {
    const std::string input = many_ties(400000);
    const setting_case settings[] = {
        {{"-i"}, 1, 0, 0},
        {{"-f7"}, 4, 6, 0},
        {{"-l3"}, 2, 0, 3},
        {{"-i", "-f2", "-l4"}, 7, 1, 4},
    };
    for (const setting_case& s : settings) {
        SCOPED_TRACE(testing::Message() << "sort_flags " << s.sort_flags);
        const std::string expected = testing_support::stable_sorted_output(input, s.sort_flags, s.first_column, s.key_length);
        for (unsigned cpus : {1u, 2u, 3u, 0u}) {
            SCOPED_TRACE(testing::Message() << cpus << " CPUs (0: all)");
            EXPECT_TRUE(testing_support::same_bytes(sorted(input, s.options, cpus), expected));
        }
    }
}

}  // namespace
