// The command-line reader as a table: argument lists and the settings and warnings each gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "program_runner.h"
#include "run/command_line.h"

namespace {

const char* const f_warning = "'-f' option expected integer, default of 1 is assumed.\n";
const char* const l_warning = "'-l' option expected integer, no default.\n";

// One table row. sort_flags adds up 1 for -i, 2 for -l and 4 for -f, so -f3i expects 5.
// first_column counts from 0 while the option counts from 1: -f12 expects 11. A key_length of 0 is
// also what stands when -l was not given, so only the flag tells the two apart.
struct command_case {
    std::vector<std::string> arguments;
    unsigned sort_flags;
    std::uint32_t first_column;
    std::uint32_t key_length;
    const char* input;   // nullptr: no input name
    const char* output;  // nullptr: no output name
    std::string warnings;
};

// Builds an argument vector as main receives it: a program name first and a closing null pointer,
// which the count leaves out.
run::command_line read(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{"rowsift"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    return run::read_command_line(static_cast<int>(argv.size() - 1), argv.data());
}

// Lets names be compared by content instead of by address, and keeps a missing name apart from an
// empty one, which the last table row expects as input.
std::string name_or_none(const char* name) { return name == nullptr ? "<none>" : name; }

// GoogleTest finds this by argument-dependent lookup and prints the arguments with a failing case
// instead of the struct's raw bytes. The quotes keep an empty argument visible.
void PrintTo(const command_case& c, std::ostream* out) {
    for (const std::string& argument : c.arguments) *out << '"' << argument << "\" ";
}

class CommandLine : public ::testing::TestWithParam<command_case> {};

TEST_P(CommandLine, GivesSettingsNamesAndWarnings) {
    const command_case& c = GetParam();
    const run::command_line settings = read(c.arguments);
    EXPECT_EQ(settings.sort_flags, c.sort_flags);
    EXPECT_EQ(settings.first_column, c.first_column);
    EXPECT_EQ(settings.key_length, c.key_length);
    EXPECT_EQ(name_or_none(settings.input_name), name_or_none(c.input));
    EXPECT_EQ(name_or_none(settings.output_name), name_or_none(c.output));
    EXPECT_EQ(settings.warnings, c.warnings);
}

const std::string both_warnings = std::string(f_warning) + l_warning;

// Without a number, -f after -f9 goes back to column 0, while -lx after -l5 keeps 5; both still
// set their flag. Numbers wrap at 32 bits before 1 is taken off the column: 4294967297 becomes 1
// and then 0, and 4294967295 gives 4294967294. -f0 stays at 0 instead of wrapping below it.
// Unknown letters, capitals included, pass without a warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        command_case{{"-i", "in", "out"}, 1, 0, 0, "in", "out", ""},
        command_case{{"-i"}, 1, 0, 0, nullptr, nullptr, ""},
        command_case{{"in"}, 0, 0, 0, "in", nullptr, ""},
        command_case{{"in", "out", "extra", "-i"}, 0, 0, 0, "in", "out", ""},
        command_case{{"a", "-i", "b"}, 0, 0, 0, "a", "-i", ""},                  // options only come first
        command_case{{"-fi", "in", "out"}, 4, 0, 0, "in", "out", f_warning},       // the i is swallowed
        command_case{{"-f12"}, 4, 11, 0, nullptr, nullptr, ""},
        command_case{{"-f007"}, 4, 6, 0, nullptr, nullptr, ""},
        command_case{{"-f3i"}, 5, 2, 0, nullptr, nullptr, ""},                     // letter after the number
        command_case{{"-f2"}, 4, 1, 0, nullptr, nullptr, ""},
        command_case{{"-f1"}, 4, 0, 0, nullptr, nullptr, ""},
        command_case{{"-f0"}, 4, 0, 0, nullptr, nullptr, ""},
        command_case{{"-f", "3", "a", "b"}, 4, 0, 0, "3", "a", f_warning},
        command_case{{"-lx"}, 2, 0, 0, nullptr, nullptr, l_warning},
        command_case{{"-l5", "-lx"}, 2, 0, 5, nullptr, nullptr, l_warning},         // keeps the earlier value
        command_case{{"-l5", "-l7"}, 2, 0, 7, nullptr, nullptr, ""},
        command_case{{"-f9", "-f4"}, 4, 3, 0, nullptr, nullptr, ""},
        command_case{{"-f9", "-f"}, 4, 0, 0, nullptr, nullptr, f_warning},
        command_case{{"-f", "-l"}, 6, 0, 0, nullptr, nullptr, both_warnings},
        command_case{{"-lf3"}, 2, 0, 0, nullptr, nullptr, l_warning},              // the f is swallowed
        command_case{{"-if"}, 5, 0, 0, nullptr, nullptr, f_warning},
        command_case{{"-I", "-F3", "-L5", "-x", "in", "out"}, 0, 0, 0, "in", "out", ""},
        command_case{{"-", "/", "in", "out"}, 0, 0, 0, "in", "out", ""},
        command_case{{"/i", "/f3", "in"}, 5, 2, 0, "in", nullptr, ""},
        command_case{{"-i-l5"}, 3, 0, 5, nullptr, nullptr, ""},
        command_case{{"/i/f3"}, 5, 2, 0, nullptr, nullptr, ""},
        command_case{{"-f4294967297"}, 4, 0, 0, nullptr, nullptr, ""},             // wraps to 1
        command_case{{"-f4294967295"}, 4, 4294967294u, 0, nullptr, nullptr, ""},
        command_case{{"-l4294967296"}, 2, 0, 0, nullptr, nullptr, ""},             // wraps to 0
        command_case{{"-l4294967295"}, 2, 0, 4294967295u, nullptr, nullptr, ""},
        command_case{{"", "out"}, 0, 0, 0, "", "out", ""}));

// A leading slash may open an option group or an absolute path, and what exists on disk decides.
// The first list holds two existing paths, which must come back as names; the second starts with a
// missing one, which must not take the place of the input name.
TEST(CommandLine, AnExistingAbsolutePathIsAFileNameNotAnOptionGroup) {
    const std::string folder = testing_support::make_temporary_folder();
    ASSERT_FALSE(folder.empty());
    const std::string input = folder + "/in.txt";
    testing_support::write_file(input, "b\r\na\r\n");
    // Made of letters that are no options, so that reading it as a group changes nothing.
    const std::string missing = "/zzz9qqq/yyy";
    // Were this path to exist, it would be taken as the input name and the checks on the second
    // list would fail for the wrong reason.
    ASSERT_FALSE(testing_support::file_exists(missing));

    // The settings point into the arguments, so these must outlive them.
    const std::vector<std::string> with_path{"-i", input, folder};
    const std::vector<std::string> with_missing_path{missing, "in", "out"};
    run::command_line settings = read(with_path);
    EXPECT_EQ(settings.sort_flags, 1u);
    EXPECT_EQ(name_or_none(settings.input_name), input);
    EXPECT_EQ(name_or_none(settings.output_name), folder);  // a directory counts too

    // A path that does not exist stays an option group, as it always was.
    settings = read(with_missing_path);
    EXPECT_EQ(name_or_none(settings.input_name), "in");
    EXPECT_EQ(name_or_none(settings.output_name), "out");
    testing_support::remove_tree(folder);
}

}  // namespace
