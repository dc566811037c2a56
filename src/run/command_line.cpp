#include "run/command_line.h"

#include <cstring>

#include "order/rules.h"
#include "platform/platform.h"

namespace run {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits from `at` on, read in decimal; the value wraps modulo 2^32 like the 32-bit counter it
// has always been read into.
std::uint32_t read_number(const char* at) {
    std::uint32_t value = 0;
    while (is_digit(*at)) value = value * 10u + static_cast<std::uint32_t>(*at++ - '0');
    return value;
}

// An absolute path such as /home/me/list.txt would otherwise read as an option group; a name
// that exists as a file or directory is taken as the file name it plainly is.
bool is_option_group(const char* argument) {
    if (argument[0] == '-') return true;
    if (argument[0] != '/') return false;
    return argument[1] == '\0' || !platform::path_exists(argument);
}

// Reads one option group's characters after its leading '-' or '/'.
void read_option_group(const char* at, command_line& settings) {
    while (*at != '\0') {
        const char letter = *at++;
        if (letter == 'i') {
            settings.sort_flags |= order::SORT_IGNORE_CASE;
            continue;
        }
        if (letter != 'f' && letter != 'l') continue;
        const char first = *at;
        if (letter == 'f') {
            settings.sort_flags |= order::SORT_FIRST_COLUMN;
            if (is_digit(first)) {
                // Columns count from 1; -f1 and -f0 both mean the first byte.
                const std::uint32_t column = read_number(at);
                settings.first_column = column >= 2 ? column - 1 : 0;
            } else {
                settings.warnings += "'-f' option expected integer, default of 1 is assumed.\n";
                settings.first_column = 0;
            }
        } else {
            settings.sort_flags |= order::SORT_KEY_LENGTH;
            if (is_digit(first)) {
                settings.key_length = read_number(at);
            } else {
                settings.warnings += "'-l' option expected integer, no default.\n";
            }
        }
        // The character after the letter is consumed whatever it is; further digits of a number
        // are then passed over as characters that are no option.
        if (first == '\0') break;
        ++at;
    }
}

}  // namespace

command_line read_command_line(int argc, const char* const* argv) {
    command_line settings;
    int next = 1;
    while (next < argc && is_option_group(argv[next])) read_option_group(argv[next++] + 1, settings);
    if (next < argc) settings.input_name = argv[next++];
    if (next < argc) settings.output_name = argv[next];
    return settings;
}

}  // namespace run
