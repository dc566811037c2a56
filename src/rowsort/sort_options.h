// What a rowsort command line asks for, as read by read_sort_command_line (command_line.h): the
// keys and their ordering options, the field separator, the inputs and the output, and the
// settings of the run. Plain data, filled once and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keys/key_options.h"

namespace rowsort {

// The key options (keys/key_options.h), which rowsort's own names stand for here.
using keys::compares_plain_bytes;
using keys::key_spec;
using keys::ordering_options;

enum class check_mode { none, diagnose_first, quiet };

// The key options, and what else the command line asks for.
struct sort_options : keys::key_options {
    bool merge = false;             // -m
    bool zero_terminated = false;   // -z: lines end with NUL, not LF
    bool debug = false;             // --debug: each line's keys marked under it, warnings first
    check_mode check = check_mode::none;  // -c, -C, --check[=...]
    bool has_output = false;
    std::string output;             // -o
    std::vector<std::string> files; // in order; "-" is standard input; empty: standard input
    bool has_files0_from = false;
    std::string files0_from;        // --files0-from (the last one): the NUL-separated names of the
                                    // inputs are in this file ("-": standard input), not in `files`
    bool has_compress_program = false;
    std::string compress_program;   // --compress-program: taken for GNU sort's scripts, never run
    bool has_buffer_size = false;
    std::uint64_t buffer_bytes = 0; // -S, in bytes (a percentage already taken of the memory)
    std::vector<std::string> temporary_folders;  // every -T, in order: the runs go into each in turn
    unsigned parallel = 0;          // --parallel=N; 0: not given
    std::uint64_t batch_size = 16;  // --batch-size: the most inputs -m merges at once
    bool has_random_source = false;
    std::string random_source;      // --random-source: its first 16 bytes seed -R
    bool help = false;              // --help: print the help text and succeed
    bool version = false;           // --version
};

}  // namespace rowsort
