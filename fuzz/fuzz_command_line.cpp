// Fuzzes the command-line reader. The input, split at its NUL bytes, is the argument vector after
// argv[0]. Whatever the arguments, reading them must not crash; sort_flags stays within 0-7 and
// each of its bits, and each key setting, comes from an option letter that was given; the names
// are the arguments themselves, in their places; the warnings are made only of the two warnings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "order/rules.h"
#include "run/command_line.h"

namespace {

const char* const f_warning = "'-f' option expected integer, default of 1 is assumed.\n";
const char* const l_warning = "'-l' option expected integer, no default.\n";

// Stops the run so that libFuzzer keeps the input as a crash.
void check(bool holds) {
    if (!holds) std::abort();
}

bool is_option_like(const char* argument) { return argument[0] == '-' || argument[0] == '/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    const char* const text = reinterpret_cast<const char*>(data);
    std::size_t begin = 0;
    for (std::size_t at = 0; at <= size; ++at) {
        if (at == size || text[at] == '\0') {
            if (at > begin || at < size) arguments.emplace_back(text + begin, at - begin);
            begin = at + 1;
        }
    }
    std::vector<const char*> argv{"rowsift"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size() - 1);
    const char* const* const args = argv.data();

    const run::command_line settings = run::read_command_line(argc, args);
    check(settings.sort_flags <= 7);

    // Where the input name stands: every argument before it is an option group.
    int input_index = argc;
    if (settings.input_name != nullptr) {
        input_index = 0;
        for (int k = 1; k < argc; ++k) {
            if (args[k] == settings.input_name) {
                input_index = k;
                break;
            }
        }
        check(input_index != 0);  // a pointer into the arguments, not a copy
        // Only an existing absolute path may begin like an option.
        check(settings.input_name[0] != '-');
        check(settings.input_name[0] != '/' || settings.input_name[1] != '\0');
    }
    for (int k = 1; k < input_index; ++k) check(is_option_like(args[k]));
    if (settings.input_name == nullptr || input_index + 1 >= argc) {
        check(settings.output_name == nullptr);
    } else {
        check(settings.output_name == args[input_index + 1]);
    }

    // Each setting was asked for by a letter in an option group.
    bool saw_i = false;
    bool saw_f = false;
    bool saw_l = false;
    std::size_t letters = 0;
    for (int k = 1; k < input_index; ++k) {
        for (const char* at = args[k] + 1; *at != '\0'; ++at) {
            saw_i = saw_i || *at == 'i';
            saw_f = saw_f || *at == 'f';
            saw_l = saw_l || *at == 'l';
            letters += *at == 'f' || *at == 'l';
        }
    }
    check(saw_i || (settings.sort_flags & order::SORT_IGNORE_CASE) == 0);
    check(saw_f || (settings.sort_flags & order::SORT_FIRST_COLUMN) == 0);
    check(saw_l || (settings.sort_flags & order::SORT_KEY_LENGTH) == 0);
    check(settings.first_column == 0 || (settings.sort_flags & order::SORT_FIRST_COLUMN) != 0);
    check(settings.key_length == 0 || (settings.sort_flags & order::SORT_KEY_LENGTH) != 0);

    // The warnings: whole lines of the two kinds, at most one per f or l letter.
    std::size_t warnings = 0;
    for (std::size_t at = 0; at < settings.warnings.size(); ++warnings) {
        const char* rest = settings.warnings.c_str() + at;
        if (std::strncmp(rest, f_warning, std::strlen(f_warning)) == 0) {
            at += std::strlen(f_warning);
        } else {
            check(std::strncmp(rest, l_warning, std::strlen(l_warning)) == 0);
            at += std::strlen(l_warning);
        }
    }
    check(warnings <= letters);
    return 0;
}
