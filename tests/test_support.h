// Helpers that several test files share, so that each is written once: a pool of workers, a
// fresh folder per test, what the program prints up to its sort, and the order every output
// must have (the stable one) computed the plain way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "lines/line_store.h"
#include "platform/workers.h"

// The address and thread sanitizers reserve terabytes of address space, so no address-space
// limit lets a program built with them start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ROWSIFT_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ROWSIFT_UNDER_SANITIZER 1
#endif
#endif

namespace testing_support {

// A pool of `threads` workers for the length of a test.
struct test_workers {
    explicit test_workers(unsigned threads) { platform::open_workers(pool, threads); }
    ~test_workers() { platform::close_workers(pool); }
    test_workers(const test_workers&) = delete;
    test_workers& operator=(const test_workers&) = delete;
    platform::worker_pool pool;
};

// Loads the file `name` whole into `store` (empty, its workers set) as the in-memory sort does:
// read and counted, cut into lines, its table filled in file order.
::testing::AssertionResult load_whole_file(const std::string& name, lines::line_store& store);

// A test with a fresh, empty folder of its own, removed afterwards.
class folder_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// What the program prints from its start to the end of the sort, for input `input_name`.
std::string progress_through_sorting(const std::string& input_name);

// True when `output` is what a successful run on `input_name` prints: every phase line, then the
// timing line for `lines` lines.
bool is_success_output(const std::string& output, const std::string& input_name, std::uint64_t lines);

// For a child's set-up: standard input becomes a pipe that a process of its own fills with `bytes`
// and closes.
std::function<void()> standard_input_from_pipe(const std::string& bytes);

// What rowsift writes for `input` under a rule: the input's lines in the rule's order, equal
// ones in input order, each followed by CR LF.
std::string stable_sorted_output(const std::string& input, unsigned sort_flags = 0, std::uint32_t first_column = 0,
                                 std::uint32_t key_length = 0);

// The names in `folder`, each followed by a blank, in the order the directory lists them;
// "(no folder)" when it cannot be read.
std::string folder_listing(const std::string& folder);

// Lines of random printable bytes (5 to 60 of them, LF-ended), about `bytes` in all, from `seed`:
// text that LZ4 finds nothing to pack in, so that its runs are stored as they are written.
std::string noise_lines(std::size_t bytes, std::uint64_t seed);

// Messages on standard error with the name the program gives itself in them (at a line's start,
// and in the help it points to) as "sort", so that rowsort's and GNU sort's compare as bytes.
std::string named_as_sort(const std::string& errors, const std::string& name);

// Whether the machine has the locale `name` (tests in a locale skip where it is missing).
bool locale_installed(const char* name);

// GNU sort, the oracle of rowsort's bytes, messages and statuses.
inline constexpr const char* gnu_sort = "/usr/bin/sort";

// A shell line with each "SORT" in it replaced by `program`, so that one line runs both programs.
std::string with_program(const std::string& line, const std::string& program);

// Equal bytes; on a difference says where the first one is, instead of printing megabytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected);

}  // namespace testing_support
