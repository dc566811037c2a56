#include "test_support.h"

#include <algorithm>
#include <vector>

#include "line_oracle.h"
#include "order/rules.h"
#include "program_runner.h"

namespace testing_support {

void folder_test::SetUp() {
    folder = make_temporary_folder();
    ASSERT_FALSE(folder.empty());
}

void folder_test::TearDown() { remove_tree(folder); }

std::string progress_through_sorting(const std::string& input_name) {
    return "Reading " + input_name + "...\nCounting...\nAllocating...\nPointers...\nSorting...\n";
}

std::string stable_sorted_output(const std::string& input, unsigned sort_flags, std::uint32_t first_column,
                                 std::uint32_t key_length) {
    std::vector<std::string> lines = lines_of(input);
    const std::uint32_t saved_column = order::first_column;
    const std::uint32_t saved_length = order::key_length;
    order::first_column = first_column;
    order::key_length = key_length;
    const order::comparison_rule rule = order::comparison_rules[sort_flags & 7];
    std::stable_sort(lines.begin(), lines.end(), [rule](const std::string& a, const std::string& b) {
        const char* x = a.c_str();
        const char* y = b.c_str();
        return rule(&x, &y) < 0;
    });
    order::first_column = saved_column;
    order::key_length = saved_length;
    std::string output;
    for (const std::string& line : lines) output += line + "\r\n";
    return output;
}

::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    const auto differ = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())),
                      expected.begin())
            .first -
        got.begin());
    return ::testing::AssertionFailure() << got.size() << " bytes against " << expected.size()
                                         << " expected; the first difference is at byte " << differ;
}

}  // namespace testing_support
