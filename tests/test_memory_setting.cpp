// ROWSIFT_MEMORY as one table: the values a user may write, and the slips that must not be taken
// for a budget.
#include <gtest/gtest.h>

#include <cstdint>

#include "run/memory_setting.h"

namespace {

// Runs run::read_memory_setting over a table of strings, one test per row. A row holds the text,
// whether it must be accepted and the byte count expected then; rows built by invalid() expect a
// refusal that leaves the caller's variable alone. The units are powers of 1024, whether written
// K, KB or KiB.
constexpr std::uint64_t kib = std::uint64_t{1} << 10;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

struct setting_case {
    const char* value;
    bool valid;
    std::uint64_t bytes;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Null
// gets its own branch because streaming a null char pointer is undefined.
void PrintTo(const setting_case& c, std::ostream* out) {
    if (c.value == nullptr) {
        *out << "null";
    } else {
        *out << '"' << c.value << '"';
    }
}

class MemorySetting : public ::testing::TestWithParam<setting_case> {};

TEST_P(MemorySetting, GivesTheBudgetOrRejects) {
    const setting_case& c = GetParam();
    // No accepted row expects 77, so the check below can tell an untouched variable from one that
    // a refused value has overwritten.
    std::uint64_t bytes = 77;
    ASSERT_EQ(run::read_memory_setting(c.value, &bytes), c.valid);
    EXPECT_EQ(bytes, c.valid ? c.bytes : 77u);
}

setting_case invalid(const char* value) { return {value, false, 0}; }

// The largest count of G that fits is 17179869183: (2^34 - 1) * 2^30 = 2^64 - 2^30, which is
// UINT64_MAX - gib + 1. One more G makes 2^64 and must be refused, not wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemorySetting,
    ::testing::Values(
        setting_case{"1", true, 1},
        setting_case{"4096", true, 4096},
        setting_case{"4096B", true, 4096},
        setting_case{"4096b", true, 4096},
        setting_case{"1K", true, kib},
        setting_case{"1k", true, kib},
        setting_case{"1KB", true, kib},
        setting_case{"1kb", true, kib},
        setting_case{"1KiB", true, kib},
        setting_case{"1KIB", true, kib},
        setting_case{"512m", true, 512 * mib},
        setting_case{"512M", true, 512 * mib},
        setting_case{"64MB", true, 64 * mib},
        setting_case{"64MiB", true, 64 * mib},
        setting_case{"2G", true, 2 * gib},
        setting_case{"2g", true, 2 * gib},
        setting_case{"2GB", true, 2 * gib},
        setting_case{"2GiB", true, 2 * gib},
        setting_case{"0064M", true, 64 * mib},
        setting_case{"18446744073709551615", true, UINT64_MAX},
        setting_case{"17179869183G", true, UINT64_MAX - gib + 1},
        invalid(nullptr),
        invalid(""),
        invalid("0"),
        invalid("000"),
        invalid("0K"),
        invalid("-1"),
        invalid("+1"),
        invalid("-1G"),
        invalid(" 1"),
        invalid("1 "),
        invalid("1\n"),
        invalid("1 K"),
        invalid("1.5G"),
        invalid("1,5G"),
        invalid("1e9"),
        invalid("0x10"),
        invalid("K"),
        invalid("G"),
        invalid("1KK"),
        invalid("1Ki"),
        invalid("1iB"),
        invalid("1KiBs"),
        invalid("1GBx"),
        invalid("1T"),
        invalid("18446744073709551616"),
        invalid("17179869184G"),
        invalid("99999999999999999999999")));

}  // namespace
