// The command line: option groups, then the input and output file names.
// Takes the argument vector as the process got it; gives the run settings, the two names (either
// may be missing) and the text of any option warnings, in the order they arose. Never fails:
// whatever is not understood is ignored, as users of the tool have always relied on.
#pragma once

#include <cstdint>
#include <string>

namespace run {

struct command_line {
    unsigned sort_flags = 0;
    std::uint32_t first_column = 0;
    std::uint32_t key_length = 0;
    const char* input_name = nullptr;   // null when the options took every argument
    const char* output_name = nullptr;  // null when nothing followed the input name
    std::string warnings;
};

// Reads argv[1, argc); argv[0] is never read.
command_line read_command_line(int argc, const char* const* argv);

}  // namespace run
