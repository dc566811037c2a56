// rowsort's inputs, opened and refused as GNU sort opens and refuses them: one input is read
// directly (in parallel where it can be); several are joined into one stream, each opened only
// as the stream reaches it, after each was found readable. Refusals print GNU sort's words
// (rowsort/messages.h) and give its status.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lines/input.h"
#include "platform/input_files.h"
#include "platform/joined_inputs.h"
#include "platform/platform.h"
#include "rowsort/sort_options.h"

namespace rowsort {

// The inputs: one is read directly (in parallel where it can be); several are joined into one
// stream, each opened only as the stream reaches it, and the place of each is kept to tell
// whether the output is one of them.
struct inputs {
    lines::input single;
    platform::joined_inputs joined;
    platform::inode_place* places = nullptr;  // joined: each input's, as it was opened
    std::size_t place_count = 0;
    platform::file output_input;              // the output's file, found among the joined inputs
    bool buffer_set = false;                  // -S: GNU sort then opens an input without looking at it first
};

// An input that cannot be opened, in GNU sort's words: a check opens its one input as a file of
// its own ("open failed"), a sort as a source of lines ("cannot read"); a folder opens but is no
// input, which GNU sort finds on reading.
int refuse_input(const sort_options& options, const std::string& name, int error);

// With standard input closed, the names less each "-" after the first named input, which would
// read that file from its end.
std::vector<std::string> inputs_with_standard_input_closed(const std::vector<std::string>& names);

// 0 when every input is one the user may read (standard input open), else the refusal's status.
int check_inputs_readable(const std::vector<std::string>& names);

// Opens the inputs into `in`: 0, or the refusal's status.
int open_inputs(const sort_options& options, const std::vector<std::string>& names, inputs* in);

// Ends the reading; for joined inputs, 0 when every one was read whole, else the refusal's status.
int finish_reading(inputs& in, const std::vector<std::string>& names);

void close_inputs(inputs& in);

// The input the output `name` leads to, for output/ to keep whole while it is replaced: the one
// input itself, or, of joined inputs (all closed by now), the file under the name when it is in
// the place one of them was opened at; none when the output is no input.
platform::file input_under(inputs& in, const char* name);

}  // namespace rowsort
