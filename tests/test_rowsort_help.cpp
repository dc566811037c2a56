// rowsort's --help as a reader sees it: on a terminal of 80 columns, as GNU sort's help fits one.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "rowsort/help_text.h"

namespace {

// Every line fits 80 columns; the text is ASCII, so a byte is a column.
TEST(RowsortHelp, EveryLineFitsEightyColumns) {
    std::istringstream text(rowsort::help_text());
    std::size_t lines = 0;
    for (std::string line; std::getline(text, line); ++lines) {
        EXPECT_LE(line.size(), 80u) << line;
        for (const char byte : line) EXPECT_TRUE(byte >= ' ' && byte <= '~') << line;
    }
    EXPECT_GT(lines, 40u);
}

}  // namespace
