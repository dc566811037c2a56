// The rowsort command-line reader as tables of argument lists: what each gives, or the refusal.
// Where GNU sort is installed, every case also runs through `LC_ALL=C sort` with the same
// arguments: a line rowsort takes must be one GNU sort takes, and a line rowsort refuses must be
// refused by GNU sort with the same words, lines and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "program_runner.h"
#include "rowsort/command_line.h"
#include "rowsort/help_text.h"
#include "rowsort/option_values.h"

namespace {

// Passes argument lists to rowsort::read_sort_command_line and checks each answer twice. read()
// builds an argv and returns the options or the refusal; the parameterised test then compares
// describe()'s one-line form, or the refusal's message, with the string in its table row. After
// that, expect_gnu_sort_agrees() runs the real sort on the same arguments, in a fresh folder and
// under a controlled environment, and compares text and exit status. Where no sort of the expected
// version is found, that second half does nothing and the table strings are the whole check.
// Memory shares, the open-file limit and the help text have tests of their own, since what they
// expect is worked out or arranged at run time.
enum class outcome {
    taken,    // `expected` describes the options, as describe() writes them
    refused,  // `expected` is the message, GNU sort's own
};

// An aggregate filled by position in the tables, so the order of the fields matters: a row may
// stop after `expected`, add `true` for POSIXLY_CORRECT, or write `false, "200112"` to reach the
// version. A new field belongs at the end with a default, or the shorter rows change meaning or
// stop compiling.
struct command_case {
    std::vector<std::string> arguments;
    outcome result;
    std::string expected;
    // Reaches rowsort as a plain argument of the reader and GNU sort as an environment variable,
    // so one flag sets both sides alike.
    bool posixly_correct = false;
    // Null and "" are different cases: null leaves the variable out of GNU sort's environment,
    // while "" sets it to an empty value, which has a row of its own. Null also decides whether
    // the one-line form of the reader is tried on the row.
    const char* posix2_version = nullptr;  // _POSIX2_VERSION, or null: unset
};

// A refused key definition's messages: which refusal a definition gets is what these cases check;
// the words themselves are compared with GNU sort's own in test_rowsort_messages.cpp.
std::string zero_field(const char* text) { return "field number is zero: " + rowsort::option_values::refused_key_words(text); }
// Takes the definition whole, as it followed -k, not just the part at fault: -k1.00x expects the
// words for "1.00x". That row also shows that a zero offset is reported ahead of the stray x
// behind it.
std::string zero_offset(const char* text) {
    return "character offset is zero: " + rowsort::option_values::refused_key_words(text);
}
// For an obsolete key the text is the end word with its dash, "-2x" for `+1 -2x`, while for -k1x
// it is "1x" without the option letter.
std::string stray_character(const char* text) { return rowsort::option_values::stray_key_character_words(text); }

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// command_case; otherwise a failing row would be shown as raw bytes. The quotes around each
// argument make an empty one, or one that ends in a blank, visible.
void PrintTo(const command_case& c, std::ostream* out) {
    if (c.posixly_correct) *out << "(POSIXLY_CORRECT) ";
    if (c.posix2_version != nullptr) *out << "(_POSIX2_VERSION=" << c.posix2_version << ") ";
    for (const std::string& argument : c.arguments) *out << '"' << argument << "\" ";
}

// The letters come out in one fixed order, alphabetical without regard to case and with R before
// r, whatever order the options were given in. Expected strings must follow it: `-R -V -d -i -f -b
// -r` is described as "-bdfiRrV", the b being put in front by describe().
std::string ordering_letters(const rowsort::ordering_options& order) {
    std::string letters;
    if (order.dictionary) letters += 'd';
    if (order.fold) letters += 'f';
    if (order.general_numeric) letters += 'g';
    if (order.human_numeric) letters += 'h';
    if (order.nonprinting) letters += 'i';
    if (order.month) letters += 'M';
    if (order.numeric) letters += 'n';
    if (order.random) letters += 'R';
    if (order.reverse) letters += 'r';
    if (order.version) letters += 'V';
    return letters;
}

// The settings that differ from the defaults, in one line: "-bn" for the global options, then
// each key as k=F.C[b],F.C[b][:letters], then the other settings by name, the files last.
std::string describe(const rowsort::sort_options& options) {
    std::vector<std::string> items;
    // Skipping blanks is not among the ordering options, because a key holds it separately for its
    // start and its end; here it is written ahead of the other letters, and for a key after the
    // position it applies to.
    std::string global = options.global_skips_blanks ? "b" : "";
    global += ordering_letters(options.global);
    // Left out when there are no letters, so that an empty command line is described by an empty
    // string, as the first table row expects.
    if (!global.empty()) items.push_back("-" + global);
    // Keys keep the order in which they were read, since an earlier key outranks a later one in a
    // sort. With the defaults spelled out, -k2 becomes "k=2.1,0.0": start character 1, and 0.0
    // where no end was given. -k2,2 becomes "k=2.1,2.0", where end character 0 means the end of
    // the field.
    for (const rowsort::key_spec& key : options.keys) {
        const std::string letters = ordering_letters(key.order);
        items.push_back("k=" + std::to_string(key.start_field) + "." + std::to_string(key.start_char) +
                        (key.start_skips_blanks ? "b" : "") + "," + std::to_string(key.end_field) + "." +
                        std::to_string(key.end_char) + (key.end_skips_blanks ? "b" : "") +
                        (letters.empty() ? "" : ":" + letters));
    }
    // A visible ASCII character stands for itself. A negative separator means that none was set
    // and writes nothing.
    if (options.separator > ' ' && options.separator < 0x7f) {
        items.push_back("t=" + std::string(1, static_cast<char>(options.separator)));
    } else if (options.separator >= 0) {
        // Blanks, NUL and bytes outside visible ASCII are written as a backslash and the decimal
        // code, not octal: a space gives "t=\32" and the argument \0 gives "t=\0". Without this a
        // space would be lost among the blanks that part the items.
        items.push_back("t=\\" + std::to_string(options.separator));
    }
    if (options.stable) items.push_back("stable");
    if (options.unique) items.push_back("unique");
    if (options.merge) items.push_back("merge");
    if (options.zero_terminated) items.push_back("zero");
    if (options.check == rowsort::check_mode::diagnose_first) items.push_back("check=diagnose-first");
    if (options.check == rowsort::check_mode::quiet) items.push_back("check=quiet");
    // The has_ flags are tested rather than the values, because an empty or zero value can be a
    // real setting: `--compress-program=` is described as "compress=" and `-S 0Z` as "S=0".
    if (options.has_output) items.push_back("o=" + options.output);
    if (options.has_buffer_size) items.push_back("S=" + std::to_string(options.buffer_bytes));
    for (const std::string& folder : options.temporary_folders) items.push_back("T=" + folder);
    // Zero can stand for "not given" here because --parallel=0 is refused. The batch size gets no
    // item at all, so a row that sets only that expects an empty line.
    if (options.parallel != 0) items.push_back("parallel=" + std::to_string(options.parallel));
    if (options.has_files0_from) items.push_back("files0=" + options.files0_from);
    if (options.has_compress_program) items.push_back("compress=" + options.compress_program);
    if (options.has_random_source) items.push_back("random-source=" + options.random_source);
    if (options.help) items.push_back("help");
    if (options.version) items.push_back("version");
    for (const std::string& file : options.files) items.push_back("f=" + file);
    std::string line;
    // The blank goes before each item but the first, so expected strings have none at either end.
    for (const std::string& item : items) line += (line.empty() ? "" : " ") + item;
    return line;
}

// `taken` tells which of the other two to look at: `options` describes the command line when it is
// true, `refusal` when it is false. The tests check it with an ASSERT before they compare either.
struct reading {
    bool taken = false;
    rowsort::sort_options options;
    rowsort::command_line_refusal refusal;
};

// Both settings are plain arguments rather than being read from the environment, so a row gives
// the same reading whatever variables the test program was started with.
reading read(const std::vector<std::string>& arguments, bool posixly_correct = false,
             const char* posix2_version = nullptr) {
    // Laid out as main receives it: the program's name first, then the arguments, then a null. The
    // pointers belong to the strings in `arguments`, which must stay unchanged until the call
    // returns.
    std::vector<const char*> argv{"rowsort"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    reading result;
    // argc leaves out the closing null, hence the size less one: for {"-n"} the vector holds three
    // pointers and argc is 2. Whether "+1" may be a key is settled beforehand by
    // obsolete_keys_for, from the version and POSIXLY_CORRECT together.
    result.taken = rowsort::read_sort_command_line(static_cast<int>(argv.size() - 1), argv.data(), posixly_correct,
                                                   rowsort::obsolete_keys_for(posix2_version, posixly_correct),
                                                   &result.options, &result.refusal);
    return result;
}

// What GNU sort writes to standard error for the refusal, with its own name in it.
std::string as_gnu_sort_writes_it(const rowsort::command_line_refusal& refusal) {
    // The order is part of what is compared: the message, then the further messages, each a line
    // with its own "sort: ", then the listing, then the hint. A batch size over the limit shows
    // why the further messages are apart: its second line, with the maximum, bears the name again.
    std::string text = "sort: " + refusal.message + "\n";
    for (const std::string& further : refusal.further_messages) text += "sort: " + further + "\n";
    // Added as it stands, without a name or a newline, so the listing has to bring its own line
    // ends.
    text += refusal.listing;
    if (refusal.suggests_help) text += "Try 'sort --help' for more information.\n";
    return text;
}

// GNU sort, found on the PATH as "sort" so that it names itself so, in the C locale, with the
// POSIX version given (or none forced on it), reading /dev/null.
testing_support::program_result run_gnu_sort(const std::vector<std::string>& arguments, bool posixly_correct,
                                             const std::string& folder = ".",
                                             const char* posix2_version = nullptr) {
    // These are arguments for env, which takes its options before any NAME=VALUE. _POSIX2_VERSION
    // is removed first, so that a value in the tester's own environment cannot change how sort
    // reads "+1"; a row that wants one sets it again further down.
    std::vector<std::string> command{"-u", "_POSIX2_VERSION"};
    if (posixly_correct) {
        command.push_back("POSIXLY_CORRECT=1");
    } else {
        // Put at the front so that this -u also stays ahead of the assignments. Without it, a
        // POSIXLY_CORRECT inherited from the tester's shell would make sort stop reading options
        // at the first operand, and rows such as `a -r b` would disagree.
        command.insert(command.begin(), {"-u", "POSIXLY_CORRECT"});
    }
    if (posix2_version != nullptr) command.push_back(std::string("_POSIX2_VERSION=") + posix2_version);
    // env applies these before it looks up the command, so "sort" is searched for in the two
    // system folders and not on the caller's PATH. The C locale keeps the messages untranslated
    // and the quotes plain ASCII, as the expected texts have them.
    command.insert(command.end(), {"LC_ALL=C", "PATH=/usr/bin:/bin", "sort"});
    command.insert(command.end(), arguments.begin(), arguments.end());
    // A row without file operands has sort read standard input. /dev/null ends at once, so an
    // accepted command line finishes with nothing to sort instead of waiting for input.
    return testing_support::run_program("/usr/bin/env", command, folder, [] {
        const int null_input = open("/dev/null", O_RDONLY);
        if (null_input >= 0) dup2(null_input, 0);
    });
}

// The answer is kept in a static, so sort is asked for its version once per process and not for
// each row. rfind with position 0 tests only the beginning of the output, and the newline in the
// text keeps "9.1" from matching a longer number such as 9.10. If sort cannot be run, the output
// does not begin so and the answer is false.
bool gnu_sort_installed() {
    // The words compared are those of the version rowsort follows.
    static const bool installed =
        run_gnu_sort({"--version"}, false).output.rfind("sort (GNU coreutils) 9.1\n", 0) == 0;
    return installed;
}

// GNU sort's answer matches the reading: it takes what was taken (given the files it names, as
// empty files), and refuses what was refused with the same text and status.
void expect_gnu_sort_agrees(const std::vector<std::string>& arguments, bool posixly_correct, const reading& ours,
                            const char* posix2_version = nullptr) {
    // A plain return and not a skip: the checks the caller has already made stand as the result on
    // a machine without that version.
    if (!gnu_sort_installed()) return;
    // A new folder for each call, which sort also runs in, so the relative names in the rows, such
    // as the output file "out" or the operand "a", land there and cannot meet files of another
    // case.
    const std::string folder = testing_support::make_temporary_folder();
    // Ends only this helper. The failure is recorded, but the calling test goes on after the call.
    ASSERT_FALSE(folder.empty());
    // sort fails on an operand that does not exist, which would look like a refusal of the command
    // line, so the operands rowsort found are created first. The list comes from our own reading:
    // for `a -r` under POSIXLY_CORRECT it holds "a" and "-r", and both become files. A refused
    // line needs none, because sort is expected to stop at its arguments.
    if (ours.taken) {
        for (const std::string& file : ours.options.files) {
            // "-" names standard input, not a file. The folder in front of the other names lets
            // operands such as "--help" or "+1" be created as ordinary files.
            if (file != "-") testing_support::write_file(folder + "/" + file, "");
        }
    }
    const testing_support::program_result gnu = run_gnu_sort(arguments, posixly_correct, folder, posix2_version);
    // Done as soon as sort has ended and before the comparisons, since only the captured text and
    // status are needed from here on.
    testing_support::remove_tree(folder);
    // For a line that was taken, agreement means only that sort accepts it without a word on
    // standard error. How the options were understood is not compared with sort here; the
    // described line in the table does that.
    if (ours.taken) {
        EXPECT_EQ(gnu.status, 0) << "GNU sort refused it: " << gnu.errors;
        EXPECT_EQ(gnu.errors, "");
    } else {
        // The whole of standard error is compared, so a missing hint or a line too many fails even
        // when the message itself is right.
        EXPECT_EQ(gnu.errors, as_gnu_sort_writes_it(ours.refusal));
        EXPECT_EQ(gnu.status, ours.refusal.exit_status);
    }
}

// Adds nothing of its own. It gives the tables below one common test, so a new group of cases
// needs only another instantiation with a prefix not yet used.
class RowsortCommandLine : public ::testing::TestWithParam<command_case> {};

TEST_P(RowsortCommandLine, ReadsAsGnuSortDoes) {
    const command_case& c = GetParam();
    const reading ours = read(c.arguments, c.posixly_correct, c.posix2_version);
    if (c.result == outcome::taken) {
        // An ASSERT, because the options of a refused line are not a result worth comparing; the
        // refusal's message is printed instead. The other branch does the same the other way round
        // and prints the options that were wrongly taken.
        ASSERT_TRUE(ours.taken) << ours.refusal.message;
        EXPECT_EQ(describe(ours.options), c.expected);
    } else {
        ASSERT_FALSE(ours.taken) << describe(ours.options);
        EXPECT_EQ(ours.refusal.message, c.expected);
        // The message must be a single line, since as_gnu_sort_writes_it() puts one "sort: "
        // before it and one newline after it. Anything more belongs in the further messages or the
        // listing.
        EXPECT_EQ(ours.refusal.message.find('\n'), std::string::npos);
    }
    // The one-line form, which takes the old keys everywhere, gives the same answer.
    std::vector<const char*> argv{"rowsort"};
    // No null is appended here, so argc below is the vector's full size, where read() has to
    // subtract one.
    for (const std::string& argument : c.arguments) argv.push_back(argument.c_str());
    rowsort::sort_options options;
    std::string message;
    // This form has no parameter for the POSIX version. A row such as `+1 a` under 200112 expects
    // "+1" to be a file, while this form would read it as a key, so rows that set a version are
    // left out.
    if (c.posix2_version == nullptr) {
        EXPECT_EQ(rowsort::read_sort_command_line(static_cast<int>(argv.size()), argv.data(), c.posixly_correct,
                                                  &options, &message),
                  ours.taken);
        // The message is compared only after a refusal; for a line that was taken nothing is
        // expected of it.
        if (!ours.taken) {
            EXPECT_EQ(message, ours.refusal.message);
        }
    }
    // Comes last and passes on the reading made at the top, so GNU sort is held against the same
    // answer that was compared with the table.
    expect_gnu_sort_agrees(c.arguments, c.posixly_correct, ours, c.posix2_version);
}

using o = outcome;

// The expected line is in describe()'s order, not the order of the arguments. Values at the edge:
// a thread count beyond the range is lowered to 4294967295, which is 2^32 - 1, rather than
// refused, and repeating an option with the same value is no conflict. -y takes the next word only
// if that is a number, so `-y 5` uses up two words, while in `-y in` the second word remains a
// file.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineOptions, RowsortCommandLine,
    ::testing::Values(
        command_case{{}, o::taken, ""},
        command_case{{"-b", "-d", "-f", "-i", "-r"}, o::taken, "-bdfir"},
        command_case{{"--ignore-leading-blanks", "--dictionary-order", "--ignore-case", "--ignore-nonprinting",
                      "--reverse"},
                     o::taken, "-bdfir"},
        command_case{{"-n"}, o::taken, "-n"},
        command_case{{"--numeric-sort"}, o::taken, "-n"},
        command_case{{"--sort=numeric"}, o::taken, "-n"},
        command_case{{"--sort", "nu"}, o::taken, "-n"},
        command_case{{"-s", "-u", "-m", "-z"}, o::taken, "stable unique merge zero"},
        command_case{{"--stable", "--unique", "--merge", "--zero-terminated"}, o::taken, "stable unique merge zero"},
        command_case{{"-o", "out"}, o::taken, "o=out"},
        command_case{{"--output=out", "-o", "out"}, o::taken, "o=out"},  // the same name twice is one
        command_case{{"--output", "-"}, o::taken, "o=-"},
        command_case{{"-T", "a", "--temporary-directory=b"}, o::taken, "T=a T=b"},
        command_case{{"--parallel=4"}, o::taken, "parallel=4"},
        command_case{{"--parallel", "+2"}, o::taken, "parallel=2"},
        command_case{{"--parallel=99999999999999999999"}, o::taken, "parallel=4294967295"},
        command_case{{"--batch-size=2", "--batch-size", " +002"}, o::taken, ""},
        command_case{{"-t", ":"}, o::taken, "t=:"},
        command_case{{"--field-separator=\\0"}, o::taken, "t=\\0"},
        command_case{{"-t", " "}, o::taken, "t=\\32"},
        command_case{{"-t", "\\"}, o::taken, "t=\\"},
        command_case{{"-t", ":", "-t", ":"}, o::taken, "t=:"},
        command_case{{"-y", "5", "-y7", "-y", "-r"}, o::taken, "-r"},  // -y is a no-op; "-r" is no number
        command_case{{"-y", "in"}, o::taken, "f=in"},
        command_case{{"--help"}, o::taken, "help"},
        command_case{{"-dn", "--help", "-x"}, o::taken, "-dn help"},  // nothing after --help counts
        command_case{{"--version", "--help"}, o::taken, "version"}));

// A beginning of a long name is enough if it fits one option: "--rev" is --reverse, while "--r"
// fits three and is refused. A name given in full wins over longer ones that begin with it.
// Ambiguity messages quote the word as typed, with any "=x", and list the candidates in GNU sort's
// order, which is not alphabetical: --files0-from comes before --field-separator. "--=" has an
// empty name, which fits them all. Messages about a missing or unwanted argument give the full
// name, so "--tem" is reported as '--temporary-directory'.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineLongOptionSpellings, RowsortCommandLine,
    ::testing::Values(
        command_case{{"--rev", "--dic", "--ignore-l", "--ignore-c", "--ignore-n"}, o::taken, "-bdfir"},
        command_case{{"--num"}, o::taken, "-n"},
        command_case{{"--re"}, o::taken, "-r"},
        command_case{{"--st", "--un", "--z", "--me", "--o=x", "--ke", "2"}, o::taken, "k=2.1,0.0 stable unique merge zero o=x"},
        command_case{{"--bu=1", "--ba=2", "--fie=:", "--te=/t", "--pa=3"}, o::taken, "t=: S=1024 T=/t parallel=3"},
        command_case{{"--he"}, o::taken, "help"},
        command_case{{"--version"}, o::taken, "version"},  // in full, though --version-sort begins so too
        command_case{{"--ch=q"}, o::taken, "check=quiet"},
        command_case{{"--r"}, o::refused, "option '--r' is ambiguous; possibilities: '--random-sort' '--random-source' '--reverse'"},
        command_case{{"--s"}, o::refused, "option '--s' is ambiguous; possibilities: '--sort' '--stable'"},
        command_case{{"--c"}, o::refused, "option '--c' is ambiguous; possibilities: '--check' '--compress-program'"},
        command_case{{"--d"}, o::refused, "option '--d' is ambiguous; possibilities: '--debug' '--dictionary-order'"},
        command_case{{"--fi"}, o::refused, "option '--fi' is ambiguous; possibilities: '--files0-from' '--field-separator'"},
        command_case{{"--h"}, o::refused, "option '--h' is ambiguous; possibilities: '--human-numeric-sort' '--help'"},
        command_case{{"--vers"}, o::refused, "option '--vers' is ambiguous; possibilities: '--version-sort' '--version'"},
        command_case{{"--b"}, o::refused, "option '--b' is ambiguous; possibilities: '--batch-size' '--buffer-size'"},
        command_case{{"--m"}, o::refused, "option '--m' is ambiguous; possibilities: '--merge' '--month-sort'"},
        command_case{{"--ra"}, o::refused, "option '--ra' is ambiguous; possibilities: '--random-sort' '--random-source'"},
        command_case{{"--ign=x"}, o::refused,
                     "option '--ign=x' is ambiguous; possibilities: '--ignore-leading-blanks' '--ignore-case' "
                     "'--ignore-nonprinting'"},
        command_case{{"--="}, o::refused,
                     "option '--=' is ambiguous; possibilities: '--ignore-leading-blanks' '--check' "
                     "'--compress-program' '--debug' '--dictionary-order' '--ignore-case' '--files0-from' "
                     "'--general-numeric-sort' '--ignore-nonprinting' '--key' '--merge' '--month-sort' "
                     "'--numeric-sort' '--human-numeric-sort' '--version-sort' '--random-sort' '--random-source' "
                     "'--sort' '--output' '--reverse' '--stable' '--batch-size' '--buffer-size' "
                     "'--field-separator' '--temporary-directory' '--unique' '--zero-terminated' '--parallel' "
                     "'--help' '--version'"},
        command_case{{"--foo"}, o::refused, "unrecognized option '--foo'"},
        command_case{{"--foo=bar"}, o::refused, "unrecognized option '--foo=bar'"},
        command_case{{"---x"}, o::refused, "unrecognized option '---x'"},
        command_case{{"--numeric-sorts"}, o::refused, "unrecognized option '--numeric-sorts'"},
        command_case{{"--rev="}, o::refused, "option '--reverse' doesn't allow an argument"},
        command_case{{"--he=x"}, o::refused, "option '--help' doesn't allow an argument"},
        command_case{{"--key"}, o::refused, "option '--key' requires an argument"},
        command_case{{"--tem"}, o::refused, "option '--temporary-directory' requires an argument"},
        command_case{{"--co"}, o::refused, "option '--compress-program' requires an argument"},
        command_case{{"--sort"}, o::refused, "option '--sort' requires an argument"},
        command_case{{"--parallel"}, o::refused, "option '--parallel' requires an argument"}));

// Letters in a word are read from left to right until one needs an argument; that one takes the
// rest of the word, or the next word if nothing is left. So "-bS10" is -b and -S 10, "-to" sets
// the separator to "o", and "-kn2" gives -k the text "n2", which is refused because a key starts
// with a number. The last row shows that the first fault met is the one reported: -x stops the
// reading before -c and -C can clash.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineBundles, RowsortCommandLine,
    ::testing::Values(
        command_case{{"-nr"}, o::taken, "-nr"},
        command_case{{"-nk2"}, o::taken, "-n k=2.1,0.0:n"},
        command_case{{"-to"}, o::taken, "t=o"},
        command_case{{"-rt:"}, o::taken, "-r t=:"},
        command_case{{"-ofile", "-bS10", "-T/t"}, o::taken, "-b o=file S=10240 T=/t"},
        command_case{{"-cu"}, o::taken, "unique check=diagnose-first"},
        command_case{{"-o", "--", "a"}, o::taken, "o=-- f=a"},  // an option's argument may be anything
        command_case{{"-kn2"}, o::refused, "invalid number at field start: invalid count at start of 'n2'"},
        command_case{{"-k", "-1"}, o::refused, "invalid number at field start: invalid count at start of '-1'"},
        command_case{{"-k"}, o::refused, "option requires an argument -- 'k'"},
        command_case{{"-rt"}, o::refused, "option requires an argument -- 't'"},
        command_case{{"-o"}, o::refused, "option requires an argument -- 'o'"},
        command_case{{"-S"}, o::refused, "option requires an argument -- 'S'"},
        command_case{{"-y"}, o::refused, "option requires an argument -- 'y'"},
        command_case{{"-x"}, o::refused, "invalid option -- 'x'"},
        command_case{{"-nrx"}, o::refused, "invalid option -- 'x'"},
        command_case{{"-2"}, o::refused, "invalid option -- '2'"},
        command_case{{"-W"}, o::refused, "invalid option -- 'W'"},
        command_case{{"-x", "-c", "-C"}, o::refused, "invalid option -- 'x'"}));

// Pairs of rows with the same arguments show what POSIXLY_CORRECT changes. For `a -r b -o out`
// options are normally picked out from among the files, leaving a and b; with the flag the first
// operand ends the options and all five words are files. A lone "-" counts as an operand and ends
// them too. After an operand even "--" is a file then, so `a -- -r` gives three.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineOperands, RowsortCommandLine,
    ::testing::Values(
        command_case{{"a", "b"}, o::taken, "f=a f=b"},
        command_case{{"a", "-r", "b", "-o", "out"}, o::taken, "-r o=out f=a f=b"},
        command_case{{"a", "-r", "b", "-o", "out"}, o::taken, "f=a f=-r f=b f=-o f=out", true},
        command_case{{"-r", "a"}, o::taken, "-r f=a", true},
        command_case{{"-", "-r"}, o::taken, "-r f=-"},
        command_case{{"-", "-r"}, o::taken, "f=- f=-r", true},
        command_case{{"--", "-r"}, o::taken, "f=-r"},
        command_case{{"-r", "--", "--"}, o::taken, "-r f=--"},
        command_case{{"a", "--", "-r"}, o::taken, "f=a f=-r"},
        command_case{{"a", "--", "-r"}, o::taken, "f=a f=-- f=-r", true},
        command_case{{"a", "--help"}, o::taken, "help f=a"},
        command_case{{"a", "--help"}, o::taken, "f=a f=--help", true},
        command_case{{"-y", "a", "-r"}, o::taken, "f=a f=-r", true},
        command_case{{"a", "-x"}, o::refused, "invalid option -- 'x'"}));

// A key without letters of its own takes all the global ones, and only once the whole line is
// read, so `-k2,2 -rb` inherits what follows it. One letter of its own, even b, stops that: `-b
// -k2n,2` does not skip blanks. Clashing letters are also judged at the end, which is why `-k1dn
// -x` is refused for the x, and global ones only if a key takes them or there is no key: `-dn
// -k1,1r` passes, `-k1,1 -dn` does not. A field number too big for size_t becomes SIZE_MAX.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineKeys, RowsortCommandLine,
    ::testing::Values(
        command_case{{"-k2"}, o::taken, "k=2.1,0.0"},
        command_case{{"-k", "2,2"}, o::taken, "k=2.1,2.0"},
        command_case{{"--key=2.3,4.5"}, o::taken, "k=2.3,4.5"},
        command_case{{"--key", "1.2"}, o::taken, "k=1.2,0.0"},
        command_case{{"-k2,1", "-k1.5,1.2"}, o::taken, "k=2.1,1.0 k=1.5,1.2"},  // empty keys, in order
        command_case{{"-k", "+1,\t+2.+03"}, o::taken, "k=1.1,2.3"},
        command_case{{"-k1,1.0"}, o::taken, "k=1.1,1.0"},  // end character 0: the end of the field
        command_case{{"-k99999999999999999999.5"}, o::taken, "k=" + std::to_string(SIZE_MAX) + ".5,0.0"},
        command_case{{"-k1n"}, o::taken, "k=1.1,0.0:n"},
        command_case{{"-k1,1n"}, o::taken, "k=1.1,1.0:n"},
        command_case{{"-k1r,1f"}, o::taken, "k=1.1,1.0:fr"},
        command_case{{"-k1.2b,2.3b"}, o::taken, "k=1.2b,2.3b"},
        command_case{{"-k1bb,1"}, o::taken, "k=1.1b,1.0"},
        command_case{{"-k1,1b"}, o::taken, "k=1.1,1.0b"},
        command_case{{"-k1bdfir"}, o::taken, "k=1.1b,0.0:dfir"},
        command_case{{"-b", "-f", "-k2,2"}, o::taken, "-bf k=2.1b,2.0b:f"},  // inherited, b on both ends
        command_case{{"-k2,2", "-rb"}, o::taken, "-br k=2.1b,2.0b:r"},     // also from later options
        command_case{{"-b", "-k2n,2"}, o::taken, "-b k=2.1,2.0:n"},
        command_case{{"-b", "-k1b,1"}, o::taken, "-b k=1.1b,1.0"},  // b is a letter of its own: none inherited
        command_case{{"-n", "-k1,1", "-k2,2r"}, o::taken, "-n k=1.1,1.0:n k=2.1,2.0:r"},
        command_case{{"-dn", "-k1,1r"}, o::taken, "-dn k=1.1,1.0:r"},  // no key takes the clashing options
        command_case{{"-k1dn"}, o::refused, "options '-dn' are incompatible"},
        command_case{{"-k1d,1n"}, o::refused, "options '-dn' are incompatible"},
        command_case{{"-k1fin"}, o::refused, "options '-fin' are incompatible"},
        command_case{{"-k1idn"}, o::refused, "options '-dn' are incompatible"},
        command_case{{"-k1bfdinr"}, o::refused, "options '-dfn' are incompatible"},
        command_case{{"-in"}, o::refused, "options '-in' are incompatible"},
        command_case{{"-k1,1", "-dn"}, o::refused, "options '-dn' are incompatible"},
        command_case{{"-k1in", "-k1dn"}, o::refused, "options '-in' are incompatible"},
        command_case{{"--sort=numeric", "-d"}, o::refused, "options '-dn' are incompatible"},
        command_case{{"-k1dn", "-x"}, o::refused, "invalid option -- 'x'"}));

// The message tells where a number was expected (at the start, after '.' or after ',') and quotes
// what stands there: -k1,1.x gives "after '.'" and 'x', and -k1. gives an empty quote. A zero is
// reported before a stray character behind it, so "0x" is a zero field. Zero is refused as a field
// at either end and as a start character; only an end character may be 0, as -k1,1.0 among the
// accepted keys shows.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineKeyErrors, RowsortCommandLine,
    ::testing::Values(
        command_case{{"-k0"}, o::refused, zero_field("0")},
        command_case{{"-k00.1"}, o::refused, zero_field("00.1")},
        command_case{{"-k0x"}, o::refused, zero_field("0x")},
        command_case{{"-k1.0"}, o::refused, zero_offset("1.0")},
        command_case{{"-k1.00x"}, o::refused, zero_offset("1.00x")},
        command_case{{"-k1,0.0"}, o::refused, zero_field("1,0.0")},
        command_case{{"-k", ""}, o::refused, "invalid number at field start: invalid count at start of ''"},
        command_case{{"-k", " x"}, o::refused, "invalid number at field start: invalid count at start of ' x'"},
        command_case{{"-k", "+ 1"}, o::refused, "invalid number at field start: invalid count at start of '+ 1'"},
        command_case{{"-k.1"}, o::refused, "invalid number at field start: invalid count at start of '.1'"},
        command_case{{"-k1."}, o::refused, "invalid number after '.': invalid count at start of ''"},
        command_case{{"-k1.x"}, o::refused, "invalid number after '.': invalid count at start of 'x'"},
        command_case{{"-k1,"}, o::refused, "invalid number after ',': invalid count at start of ''"},
        command_case{{"-k1,-1"}, o::refused, "invalid number after ',': invalid count at start of '-1'"},
        command_case{{"-k1,1.x"}, o::refused, "invalid number after '.': invalid count at start of 'x'"},
        command_case{{"-k1x"}, o::refused, stray_character("1x")},
        command_case{{"-k1.1.1"}, o::refused, stray_character("1.1.1")},
        command_case{{"-k1,1,1"}, o::refused, stray_character("1,1,1")},
        command_case{{"-k1 "}, o::refused, stray_character("1 ")},
        command_case{{"-k1b.1"}, o::refused, stray_character("1b.1")},
        command_case{{"-k1,1n.1"}, o::refused, stray_character("1,1n.1")},
        command_case{{"-k1N"}, o::refused, stray_character("1N")},
        command_case{{"-k1'"}, o::refused, stray_character("1'")}));

// Old positions count from 0 and are turned into -k's counting from 1. In `+1.1 -2.3` both parts
// of the start go up by one, to 2.2, while the end becomes 3.3: its field goes up and its
// character stays. An end without a character is the end of the field before it, so `+1 -2` is
// 2.1,2.0 and the field stays 2. A "+" word that is no valid key, such as "+1x", is a file, but a
// bad end after a good start, such as "-2x", is refused. Only one end belongs to a start; a
// further "-3" is read as an option.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineObsoleteKeys, RowsortCommandLine,
    ::testing::Values(
        command_case{{"+1"}, o::taken, "k=2.1,0.0"},
        command_case{{"+1", "-2"}, o::taken, "k=2.1,2.0"},
        command_case{{"+1.1", "-2.3"}, o::taken, "k=2.2,3.3"},
        command_case{{"+0", "-0"}, o::taken, "k=1.1,1.0"},  // an end field 0 is field 1
        command_case{{"+1", "-0.2"}, o::taken, "k=2.1,1.2"},
        command_case{{"+1b", "-2b"}, o::taken, "k=2.1b,2.0b"},
        command_case{{"+1", "-2n", "-r"}, o::taken, "-r k=2.1,2.0:n"},
        command_case{{"++1", "+0"}, o::taken, "k=2.1,0.0 k=1.1,0.0"},
        command_case{{"+1", "-k1"}, o::taken, "k=2.1,0.0 k=1.1,0.0"},
        command_case{{"a", "+1", "-2"}, o::taken, "k=2.1,2.0 f=a"},
        command_case{{"+1", "-r", "a"}, o::taken, "-r k=2.1,0.0:r f=a", true},
        command_case{{"a", "+1"}, o::taken, "f=a f=+1", true},
        command_case{{"--", "+1"}, o::taken, "f=+1"},
        command_case{{"+1x", "+1.", "+-1", "+"}, o::taken, "f=+1x f=+1. f=+-1 f=+"},
        command_case{{"+1", "-2x"}, o::refused, stray_character("-2x")},
        command_case{{"+1", "-2."}, o::refused, "invalid number after '.': invalid count at start of ''"},
        command_case{{"+1", "-2", "-3"}, o::refused, "invalid option -- '3'"},
        command_case{{"+1dn"}, o::refused, "options '-dn' are incompatible"}));

// Which POSIX the environment asks for decides where "+POS1" is a key: under 2001 only with its
// -POS2 (and not at all with POSIXLY_CORRECT), under 1992 and 2008 everywhere; a value that is no
// number leaves the default, 2008.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineObsoleteKeysByPosixVersion, RowsortCommandLine,
    ::testing::Values(
        command_case{{"+1", "a"}, o::taken, "f=+1 f=a", false, "200112"},
        command_case{{"+1", "-2", "a"}, o::taken, "k=2.1,2.0 f=a", false, "200112"},
        command_case{{"a", "+1", "-2"}, o::taken, "k=2.1,2.0 f=a", false, "200112"},
        command_case{{"+1", "-r", "a"}, o::taken, "-r f=+1 f=a", false, "200112"},
        command_case{{"+1", "+2", "-3"}, o::taken, "k=3.1,3.0 f=+1", false, "200808"},
        command_case{{"+1", "-2x"}, o::refused, stray_character("-2x"), false,
                     "200112"},
        command_case{{"+1", "-2", "a"}, o::taken, "f=+1 f=-2 f=a", true, "200112"},
        command_case{{"+1", "a"}, o::taken, "k=2.1,0.0 f=a", true, "199209"},
        command_case{{"a", "+1"}, o::taken, "f=a f=+1", true, "199209"},
        command_case{{"+1", "a"}, o::taken, "k=2.1,0.0 f=a", false, "200111"},
        command_case{{"+1", "a"}, o::taken, "k=2.1,0.0 f=a", false, "200809"},
        command_case{{"+1", "a"}, o::taken, "k=2.1,0.0 f=a", false, "-200112"},
        command_case{{"+1", "a"}, o::taken, "f=+1 f=a", false, " +200112"},
        command_case{{"+1", "a"}, o::taken, "k=2.1,0.0 f=a", false, "200112x"},
        command_case{{"+1", "a"}, o::taken, "k=2.1,0.0 f=a", false, ""},
        command_case{{"+1", "a"}, o::taken, "k=2.1,0.0 f=a", false, "99999999999999999999"}));

// --files0-from and --compress-program as far as the reader goes: the list itself is read by
// the run (see test_rowsort.cpp); file operands beside it are refused here.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineInputListAndCompression, RowsortCommandLine,
    ::testing::Values(
        command_case{{"--compress-program=gzip"}, o::taken, "compress=gzip"},
        command_case{{"--compress-program", "xz", "--compress-program=xz"}, o::taken, "compress=xz"},
        command_case{{"--compress-program="}, o::taken, "compress="},
        command_case{{"--compress-program=gzip", "--comp", "bzip2"}, o::refused, "multiple compress programs specified"},
        command_case{{"--compress-program=", "--compress-program=gzip"}, o::refused,
                     "multiple compress programs specified"},
        command_case{{"--compress-program=a", "--compress-program=b", "-k0"}, o::refused,
                     "multiple compress programs specified"},
        command_case{{"--files0-from=list", "a"}, o::refused, "extra operand 'a'"},
        command_case{{"a b", "--files0-from=list", "c"}, o::refused, "extra operand 'a b'"},
        command_case{{"-c", "a", "b", "--files0-from=list"}, o::refused, "extra operand 'a'"},
        command_case{{"--files0-from=list", "-", "-dn"}, o::refused, "extra operand '-'"},
        command_case{{"--files0-from=list", "a", "-k0"}, o::refused,
                     zero_field("0")}));

// A size without a unit counts in KiB, so 10 is 10240, and b means bytes. 18014398509481983 is
// 2^54 - 1, and 1024 times that still fits 64 bits; one more makes 2^64 and is too large, as 16E
// is, while 15E fits. Without any digits the argument is invalid, apart from a unit alone, which
// counts as one; with digits, what follows them is an invalid suffix. Messages name the option in
// the form used, -S or the full --buffer-size, even when it was shortened to --buffer.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineSizes, RowsortCommandLine,
    ::testing::Values(
        command_case{{"-S", "10"}, o::taken, "S=10240"},
        command_case{{"-S", "10b"}, o::taken, "S=10"},
        command_case{{"-S10k"}, o::taken, "S=10240"},
        command_case{{"-S", "10M"}, o::taken, "S=10485760"},
        command_case{{"--buffer-size=1g"}, o::taken, "S=1073741824"},
        command_case{{"-S", "1t"}, o::taken, "S=1099511627776"},
        command_case{{"-S", "1P"}, o::taken, "S=1125899906842624"},
        command_case{{"-S", "15E"}, o::taken, "S=17293822569102704640"},
        command_case{{"-S", "0Z"}, o::taken, "S=0"},
        command_case{{"-S", "K"}, o::taken, "S=1024"},  // a unit on its own is one of it
        command_case{{"-S", " \t+010"}, o::taken, "S=10240"},
        command_case{{"-S", "18014398509481983"}, o::taken, "S=18446744073709550592"},
        command_case{{"-S", "18446744073709551615b"}, o::taken, "S=18446744073709551615"},
        command_case{{"-S", "40M", "-S", "8M"}, o::taken, "S=41943040"},  // the largest size counts
        command_case{{"-S", "8M", "--buffer-size=40M"}, o::taken, "S=41943040"},
        command_case{{"-S", "x"}, o::refused, "invalid -S argument 'x'"},
        command_case{{"-S", ""}, o::refused, "invalid -S argument ''"},
        command_case{{"-S", "-1"}, o::refused, "invalid -S argument '-1'"},
        command_case{{"-S", "+K"}, o::refused, "invalid -S argument '+K'"},
        command_case{{"-S", " K"}, o::refused, "invalid -S argument ' K'"},
        command_case{{"-S", "b"}, o::refused, "invalid -S argument 'b'"},
        command_case{{"-S", "%"}, o::refused, "invalid -S argument '%'"},
        command_case{{"-S", "p"}, o::refused, "invalid -S argument 'p'"},
        command_case{{"-S", "10x"}, o::refused, "invalid suffix in -S argument '10x'"},
        command_case{{"-S", "10KB"}, o::refused, "invalid suffix in -S argument '10KB'"},
        command_case{{"-S", "1Kb"}, o::refused, "invalid suffix in -S argument '1Kb'"},
        command_case{{"-S", "1p"}, o::refused, "invalid suffix in -S argument '1p'"},
        command_case{{"-S", "10.5"}, o::refused, "invalid suffix in -S argument '10.5'"},
        command_case{{"-S", "1%%"}, o::refused, "invalid suffix in -S argument '1%%'"},
        command_case{{"-S", "10 "}, o::refused, "invalid suffix in -S argument '10 '"},
        command_case{{"-S", "1Z"}, o::refused, "-S argument '1Z' too large"},
        command_case{{"-S", "Y"}, o::refused, "-S argument 'Y' too large"},
        command_case{{"-S", "16E"}, o::refused, "-S argument '16E' too large"},
        command_case{{"-S", "18014398509481984"}, o::refused, "-S argument '18014398509481984' too large"},
        command_case{{"-S", "99999999999999999999K"}, o::refused, "-S argument '99999999999999999999K' too large"},
        // Digits beyond 64 bits before any other suffix make the suffix the fault.
        command_case{{"-S", "18446744073709551616b"}, o::refused,
                     "invalid suffix in -S argument '18446744073709551616b'"},
        command_case{{"-S", "1844674407370955161500%"}, o::refused,
                     "invalid suffix in -S argument '1844674407370955161500%'"},
        command_case{{"--buffer-size=x"}, o::refused, "invalid --buffer-size argument 'x'"},
        command_case{{"--buffer=10x"}, o::refused, "invalid suffix in --buffer-size argument '10x'"},
        command_case{{"--buffer-size", "1Y"}, o::refused, "--buffer-size argument '1Y' too large"},
        command_case{{"--parallel=0"}, o::refused, "number in parallel must be nonzero"},
        command_case{{"--parallel= +0"}, o::refused, "number in parallel must be nonzero"},
        command_case{{"--parallel=x"}, o::refused, "invalid --parallel argument 'x'"},
        command_case{{"--parallel=K"}, o::refused, "invalid --parallel argument 'K'"},
        command_case{{"--parallel=-1"}, o::refused, "invalid --parallel argument '-1'"},
        command_case{{"--parallel=4K"}, o::refused, "invalid suffix in --parallel argument '4K'"},
        command_case{{"--batch-size=1"}, o::refused, "invalid --batch-size argument '1'"},
        command_case{{"--batch-size="}, o::refused, "invalid --batch-size argument ''"},
        command_case{{"--batch-size=2%"}, o::refused, "invalid suffix in --batch-size argument '2%'"},
        command_case{{"--batch-size=99999999999999999999"}, o::refused,
                     "--batch-size argument '99999999999999999999' too large"}));

// These rows fix the order in which faults are reported. -c beside -C is refused as soon as it is
// met, before a later -x. The rest waits until the line is read: first clashing ways of comparing,
// then --debug, then a second file for a check, then -o with a check. So `-c -o x a b` complains
// of 'b', and the same line with -dn in front complains of -dn. --check takes a word only after
// "=", which makes "quiet" a file in `--check quiet`. Output names are compared as text, so a and
// ./a are two files.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineChecksAndCombinations, RowsortCommandLine,
    ::testing::Values(
        command_case{{"-c"}, o::taken, "check=diagnose-first"},
        command_case{{"-c", "--check", "--check=diagnose-first", "--check=d"}, o::taken, "check=diagnose-first"},
        command_case{{"-C", "--check=quiet", "--check=silent", "--check=s"}, o::taken, "check=quiet"},
        command_case{{"-c", "-m", "-u", "a"}, o::taken, "unique merge check=diagnose-first f=a"},
        command_case{{"--check", "quiet"}, o::taken, "check=diagnose-first f=quiet"},
        command_case{{"-c", "-C"}, o::refused, "options '-cC' are incompatible"},
        command_case{{"-C", "-c"}, o::refused, "options '-cC' are incompatible"},
        command_case{{"--check", "--check=silent"}, o::refused, "options '-cC' are incompatible"},
        command_case{{"-c", "-C", "-x"}, o::refused, "options '-cC' are incompatible"},
        command_case{{"-c", "-o", "x"}, o::refused, "options '-co' are incompatible"},
        command_case{{"-c", "--debug"}, o::refused, "options '-c --debug' are incompatible"},
        command_case{{"--debug", "--check=quiet"}, o::refused, "options '-C --debug' are incompatible"},
        command_case{{"-c", "a", "b", "-o", "x", "--debug"}, o::refused, "options '-c --debug' are incompatible"},
        command_case{{"--debug", "-o", "x"}, o::refused, "options '-o --debug' are incompatible"},
        command_case{{"--debug", "-o", "x", "-nM"}, o::refused, "options '-Mn' are incompatible"},
        command_case{{"-o", "x", "--check=quiet"}, o::refused, "options '-Co' are incompatible"},
        command_case{{"-c", "a", "b", "c"}, o::refused, "extra operand 'b' not allowed with -c"},
        command_case{{"--check=silent", "-", "-"}, o::refused, "extra operand '-' not allowed with -C"},
        command_case{{"-c", "-o", "x", "a", "b"}, o::refused, "extra operand 'b' not allowed with -c"},
        command_case{{"-dn", "-c", "-o", "x", "a", "b"}, o::refused, "options '-dn' are incompatible"},
        command_case{{"--check=foo"}, o::refused, "invalid argument 'foo' for '--check'"},
        command_case{{"--check=Quiet"}, o::refused, "invalid argument 'Quiet' for '--check'"},
        command_case{{"--check="}, o::refused, "ambiguous argument '' for '--check'"},
        command_case{{"--sort=x"}, o::refused, "invalid argument 'x' for '--sort'"},
        command_case{{"--sort="}, o::refused, "ambiguous argument '' for '--sort'"},
        command_case{{"-o", "a", "-o", "b"}, o::refused, "multiple output files specified"},
        command_case{{"-o", "a", "-o", "./a"}, o::refused, "multiple output files specified"},
        command_case{{"-t", "a", "-t", "b"}, o::refused, "incompatible tabs"},
        command_case{{"-t", "\\0", "-t", "a"}, o::refused, "incompatible tabs"},
        command_case{{"-t", ""}, o::refused, "empty tab"},
        command_case{{"-t", "ab"}, o::refused, "multi-character tab 'ab'"},
        command_case{{"-t", "\\00"}, o::refused, "multi-character tab '\\\\00'"},
        command_case{{"-t", "\\n"}, o::refused, "multi-character tab '\\\\n'"}));

// What GNU sort echoes back is quoted three ways: file names as a shell would read them, keys,
// tabs and words with C escapes, and the rest as it was given.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineQuoting, RowsortCommandLine,
    ::testing::Values(
        command_case{{"-t", "it's"}, o::refused, "multi-character tab 'it\\'s'"},
        command_case{{"-t", "a\tb\x01\x7f\xff\"?"}, o::refused, "multi-character tab 'a\\tb\\001\\177\\377\"?'"},
        command_case{{"--check=it's"}, o::refused, "invalid argument 'it\\'s' for '--check'"},
        command_case{{"-k", "\x01"}, o::refused, "invalid number at field start: invalid count at start of '\\001'"},
        command_case{{"-c", "a", "b'c d"}, o::refused, "extra operand \"b'c d\" not allowed with -c"},
        command_case{{"-c", "a", "#'~"}, o::refused, "extra operand '#'\\''~' not allowed with -c"},
        command_case{{"-c", "a", "b#'"}, o::refused, "extra operand 'b#'\\''' not allowed with -c"},
        command_case{{"-c", "a", "b'$c"}, o::refused, "extra operand 'b'\\''$c' not allowed with -c"},
        command_case{{"-c", "a", "b\tc"}, o::refused, "extra operand 'b'$'\\t''c' not allowed with -c"},
        command_case{{"-c", "a", "b\x01\x02"}, o::refused, "extra operand 'b'$'\\001\\002' not allowed with -c"},
        command_case{{"-c", "a", "'\x01"}, o::refused, "extra operand ''\\'''$'\\001' not allowed with -c"},
        command_case{{"-c", "a", ""}, o::refused, "extra operand '' not allowed with -c"},
        // GNU sort's own beginnings for a quote before a last byte that is escaped.
        command_case{{"-c", "a", "a'\x01"}, o::refused, "extra operand '''a'\\'''$'\\001' not allowed with -c"},
        command_case{{"-c", "a", "\x01'\x01"}, o::refused, "extra operand '\\001'\\'''$'\\001' not allowed with -c"},
        command_case{{"--batch-size=\t1"}, o::refused, "invalid --batch-size argument '\\t1'"},  // a range fault
        command_case{{"--batch-size=\t1x"}, o::refused, "invalid suffix in --batch-size argument '\t1x'"},
        command_case{{"-S", "a'\tb"}, o::refused, "invalid -S argument 'a'\tb'"},
        command_case{{"--f\to"}, o::refused, "unrecognized option '--f\to'"},
        command_case{{"-\xc3\xa9"}, o::refused, "invalid option -- '\xc3'"}));

// Every way of comparing, alone and in a key; the ones GNU sort takes together, and the pairs it
// refuses, in its words: the letters it names, in its order, for global options and keys alike.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineOrders, RowsortCommandLine,
    ::testing::Values(
        command_case{{"-g"}, o::taken, "-g"},
        command_case{{"--general-numeric-sort", "-b"}, o::taken, "-bg"},
        command_case{{"--gen"}, o::taken, "-g"},
        command_case{{"-h", "-r"}, o::taken, "-hr"},
        command_case{{"--human"}, o::taken, "-h"},
        command_case{{"-M", "-f"}, o::taken, "-fM"},
        command_case{{"--month-sort"}, o::taken, "-M"},
        command_case{{"-V", "-d", "-i", "-f"}, o::taken, "-dfiV"},
        command_case{{"--version-"}, o::taken, "-V"},
        command_case{{"--sort=mo"}, o::taken, "-M"},
        command_case{{"--sort", "human-numeric"}, o::taken, "-h"},
        command_case{{"--sort=g"}, o::taken, "-g"},
        command_case{{"--sort=v"}, o::taken, "-V"},
        command_case{{"-k1g"}, o::taken, "k=1.1,0.0:g"},
        command_case{{"-k2,2h", "-k1bM,1", "-k3V"}, o::taken, "k=2.1,2.0:h k=1.1b,1.0:M k=3.1,0.0:V"},
        command_case{{"+1", "-2M"}, o::taken, "k=2.1,2.0:M"},
        command_case{{"-g", "-k2,2"}, o::taken, "-g k=2.1,2.0:g"},          // the key takes the global -g
        command_case{{"-gn", "-k1,1r"}, o::taken, "-gn k=1.1,1.0:r"},      // a key of its own: -gn counts for none
        command_case{{"-n", "-k1g"}, o::taken, "-n k=1.1,0.0:g"},
        command_case{{"-gn"}, o::refused, "options '-gn' are incompatible"},
        command_case{{"-ng"}, o::refused, "options '-gn' are incompatible"},
        command_case{{"-gh"}, o::refused, "options '-gh' are incompatible"},
        command_case{{"-hM"}, o::refused, "options '-hM' are incompatible"},
        command_case{{"-Mn"}, o::refused, "options '-Mn' are incompatible"},
        command_case{{"-hV"}, o::refused, "options '-hV' are incompatible"},
        command_case{{"-Vg"}, o::refused, "options '-gV' are incompatible"},
        command_case{{"-nV"}, o::refused, "options '-nV' are incompatible"},
        command_case{{"-MV"}, o::refused, "options '-MV' are incompatible"},
        command_case{{"-dg"}, o::refused, "options '-dg' are incompatible"},
        command_case{{"-ih"}, o::refused, "options '-hi' are incompatible"},
        command_case{{"-iM"}, o::refused, "options '-iM' are incompatible"},
        command_case{{"-dM"}, o::refused, "options '-dM' are incompatible"},
        command_case{{"-dig"}, o::refused, "options '-dg' are incompatible"},  // -i unnamed beside -d
        command_case{{"-bdfgr"}, o::refused, "options '-dfg' are incompatible"},
        command_case{{"-iVg"}, o::refused, "options '-giV' are incompatible"},
        command_case{{"-gnhM"}, o::refused, "options '-ghMn' are incompatible"},
        command_case{{"--sort=month", "-n"}, o::refused, "options '-Mn' are incompatible"},
        command_case{{"--sort=general-numeric", "-V"}, o::refused, "options '-gV' are incompatible"},
        command_case{{"-gn", "-k1,1"}, o::refused, "options '-gn' are incompatible"},
        command_case{{"-k1,1Vh"}, o::refused, "options '-hV' are incompatible"},
        command_case{{"-k1,1brfgM"}, o::refused, "options '-fgM' are incompatible"},
        command_case{{"-k1bdg"}, o::refused, "options '-dg' are incompatible"},
        command_case{{"+0M", "-1n"}, o::refused, "options '-Mn' are incompatible"},
        command_case{{"-k1gn", "-k1dn"}, o::refused, "options '-gn' are incompatible"},
        command_case{{"-sg", "-un"}, o::refused, "options '-gn' are incompatible"}));

// -R in every spelling, alone and in a key, beside the options GNU sort takes with it; the ways of
// comparing it refuses beside it, in its words. A --random-source is not read until the run, and
// then only when a key is -R, so two names are refused at once and one is taken here.
INSTANTIATE_TEST_SUITE_P(
    RowsortCommandLineRandomOrder, RowsortCommandLine,
    ::testing::Values(
        command_case{{"-R"}, o::taken, "-R"},
        command_case{{"--random-sort"}, o::taken, "-R"},
        command_case{{"--random-sou", "f"}, o::taken, "random-source=f"},
        command_case{{"--sort=r"}, o::taken, "-R"},
        command_case{{"--sort", "random"}, o::taken, "-R"},
        command_case{{"-k1R"}, o::taken, "k=1.1,0.0:R"},
        command_case{{"-k1,1VR"}, o::taken, "k=1.1,1.0:RV"},
        command_case{{"+1", "-2R"}, o::taken, "k=2.1,2.0:R"},
        command_case{{"-R", "-V", "-d", "-i", "-f", "-b", "-r"}, o::taken, "-bdfiRrV"},
        command_case{{"-R", "-k2,2", "-k1,1n"}, o::taken, "-R k=2.1,2.0:R k=1.1,1.0:n"},
        command_case{{"--random-source=a", "-k1,1", "--random-source=a"}, o::taken, "k=1.1,1.0 random-source=a"},
        command_case{{"-gR"}, o::refused, "options '-gR' are incompatible"},
        command_case{{"-Rn"}, o::refused, "options '-nR' are incompatible"},
        command_case{{"-R", "-M"}, o::refused, "options '-MR' are incompatible"},
        command_case{{"-hR"}, o::refused, "options '-hR' are incompatible"},
        command_case{{"-k1,1Rn"}, o::refused, "options '-nR' are incompatible"},
        command_case{{"-k1,1bRnr"}, o::refused, "options '-nR' are incompatible"},
        command_case{{"-R", "-M", "-V", "-i"}, o::refused, "options '-iMRV' are incompatible"},
        command_case{{"-R", "-n", "-f"}, o::refused, "options '-fnR' are incompatible"},
        command_case{{"-R", "-n", "-i", "-d"}, o::refused, "options '-dnR' are incompatible"},
        command_case{{"--sort=random", "--sort=numeric"}, o::refused, "options '-nR' are incompatible"},
        command_case{{"--random-source=a", "--random-source=b"}, o::refused, "multiple random sources specified"},
        command_case{{"--random-source=a", "--random-source=./a", "--help"}, o::refused,
                     "multiple random sources specified"}));

// Both factors are widened before they are multiplied, so the product is formed in 64 bits even
// where long has 32.
std::uint64_t physical_memory() {
    return static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// What is expected depends on the memory of the machine, so these cases cannot be rows of
// constants in the size table.
TEST(RowsortCommandLineBufferShare, IsAShareOfPhysicalMemoryUpToWhat64BitsHold) {
    const std::uint64_t memory = physical_memory();
    // Must stop the test, because the limits further down divide by this value.
    ASSERT_GT(memory, 0u);
    reading half = read({"-S", "50%"});
    ASSERT_TRUE(half.taken);
    // Memory is a whole number of pages, which makes it even, so half of it is exact and needs no
    // rounding rule.
    EXPECT_EQ(half.options.buffer_bytes, memory / 2);
    reading tenfold = read({"--buffer-size=1000%"});
    ASSERT_TRUE(tenfold.taken);
    // A share above 100% is taken as it is and not cut down to the memory there is.
    EXPECT_EQ(tenfold.options.buffer_bytes, memory * 10);

    // The whole multiples of the memory just below 2^64 bytes and just above it.
    const std::string most = std::to_string(UINT64_MAX / memory * 100) + "%";
    // With 16 GiB, which is 2^34 bytes, UINT64_MAX / memory is 1073741823. `most` is then
    // 107374182300%, or 2^64 - 2^34 bytes, and `beyond` is 107374182400%, exactly 2^64 and so one
    // too many for 64 bits.
    const std::string beyond = std::to_string((UINT64_MAX / memory + 1) * 100) + "%";
    const reading fits = read({"-S", most});
    ASSERT_TRUE(fits.taken) << fits.refusal.message;
    // Dividing and then multiplying is not a round trip: it drops the remainder and leaves the
    // largest whole multiple of the memory that fits, which is what `most` asks for.
    EXPECT_EQ(fits.options.buffer_bytes, UINT64_MAX / memory * memory);
    const reading too_large = read({"-S", beyond});
    ASSERT_FALSE(too_large.taken);
    EXPECT_EQ(too_large.refusal.message, "-S argument '" + beyond + "' too large");
    expect_gnu_sort_agrees({"-S", most}, false, fits);
    expect_gnu_sort_agrees({"-S", beyond}, false, too_large);
}

// The batch size may not exceed the open-file limit less three, as GNU sort rules; the limit is
// lowered for the test, and GNU sort, started under it, must agree.
class RowsortCommandLineOpenFileLimit : public ::testing::Test {
protected:
    // The limits are saved before anything is changed, and the flag is set only once the new limit
    // is in force. GoogleTest calls TearDown even if this function fails or skips, so the flag is
    // what keeps it from writing back limits that were never read or changed.
    void SetUp() override {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The soft limit cannot be set above the hard one, so under a hard limit below 100 the
        // numbers this test relies on cannot be arranged.
        if (saved.rlim_max < 100) GTEST_SKIP() << "the hard open-file limit is below 100";
        // Starts from a copy so that the hard limit stays as it was. A process without privileges
        // could not raise a lowered hard limit again, and TearDown would be unable to restore it.
        rlimit lowered = saved;
        lowered.rlim_cur = 100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        lowered_limit = true;
    }
    void TearDown() override {
        // The limit holds for the whole process, so without this the tests that run later in the
        // same program would also be held to 100 open files.
        if (lowered_limit) setrlimit(RLIMIT_NOFILE, &saved);
    }
    rlimit saved{};
    bool lowered_limit = false;
};

// With the soft limit at 100 the largest batch is 100 - 3 = 97, and 98 is the first to be refused.
// A child process inherits the limit, so the sort started by the last two lines rules by the same
// number.
TEST_F(RowsortCommandLineOpenFileLimit, BoundsTheBatchSize) {
    const reading largest = read({"--batch-size=97"});
    EXPECT_TRUE(largest.taken) << largest.refusal.message;
    const reading beyond = read({"--batch-size=98"});
    ASSERT_FALSE(beyond.taken);
    EXPECT_EQ(beyond.refusal.message, "--batch-size argument '98' too large");
    // The second line is held apart from the message, which must stay a single line, and gets its
    // own "sort: " when the full text is put together.
    EXPECT_EQ(beyond.refusal.further_messages,
              std::vector<std::string>{"maximum --batch-size argument with current rlimit is 97"});
    expect_gnu_sort_agrees({"--batch-size=97"}, false, largest);
    expect_gnu_sort_agrees({"--batch-size=98"}, false, beyond);
}

// Reads one option the help text names: alone, or with `argument` when it needs one.
reading read_named_option(const std::string& option, const std::string& argument) {
    const reading alone = read({option});
    // Only a missing argument leads to a second try. A refusal for another reason is returned as
    // it is, so that an option the reader does not know is reported with its real message.
    if (alone.taken || alone.refusal.message.find("requires an argument") == std::string::npos) return alone;
    return read({option, argument});
}

// The help text promises no option the reader refuses.
TEST(RowsortCommandLineHelp, NamesOnlyWhatTheReaderTakes) {
    // Kept in a named variable because the regex iterator refers to the text, and also to the
    // pattern, for as long as the loop runs.
    const std::string help = rowsort::help_text();
    // Group 2 is the option. It has to follow a blank, a comma, an opening parenthesis or the
    // start of the text, which keeps hyphens inside words out. The character after it is only
    // looked at, not consumed, so in "-s -u" the one blank can end the first match and begin the
    // second. A value is included only in small letters: "--sort=month" would be tried whole,
    // while "--key=KEYDEF" would give "--key".
    const std::regex option_pattern(R"((^|[\s,(])(--[a-z0-9-]+(=[a-z-]+)?|-[A-Za-z])(?=[\s,.)=]))");
    int named = 0;
    for (std::sregex_iterator at(help.begin(), help.end(), option_pattern), end; at != end; ++at) {
        const std::string option = (*at)[2];
        // "2" suits every argument rowsort takes.
        const reading answer = read_named_option(option, "2");
        // An EXPECT, so that one run lists all the options that are refused and not just the
        // first.
        EXPECT_TRUE(answer.taken) << option << ": " << answer.refusal.message;
        ++named;
    }
    // Without a lower bound the loop would pass on finding nothing, for instance after a change to
    // the layout of the help that the pattern no longer fits. The count is of mentions, so an
    // option named twice counts twice.
    EXPECT_GE(named, 40);
}

}  // namespace
