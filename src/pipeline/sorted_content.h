// The sorted input as the output writes it: its exact size, a writer that may be called again
// (the output may need the content twice: a copy, then the file itself), and, for an input sorted
// in memory, the old input's text, which can be written back over a file whose rewrite failed.
// Merged runs, and merged inputs (a -m run), cannot give the old input back: the output keeps a
// complete copy beside such a file before it overwrites it. A merge of inputs among which a
// stream is left is made as it is written: its size is known only once it has been, and it can
// be written only once. Nothing prints.
#pragma once

#include <cstdint>

#include "pipeline/sort_input.h"
#include "platform/platform.h"

namespace pipeline {

// The bytes write_content writes; for content made as it is written, 0 until it has been
// written, then the bytes it wrote.
std::uint64_t content_size(const sorted_input& sorted);

// False for content that can be written only once (made as it is written): write_content then
// fails on a second call, and the output copies what the first one wrote instead.
bool content_repeatable(const sorted_input& sorted);

// Whether write_content may be called again for the same content. On its last call the runs are
// given back to the file system as they are merged; a failure then leaves nothing to write again.
enum class content_use { may_repeat, last };

// Writes the whole content into `into`: at offsets from 0 when `at_offsets` (a regular file whose
// room the caller has seen to), else in sequence at its position. Fails on a write error, or on
// a failed read of the runs (sorted.last_merge then tells which).
bool write_content(sorted_input& sorted, platform::file into, bool at_offsets, content_use use);

// True when restore_input can write the old input back: an input sorted in memory.
bool can_restore_input(const sorted_input& sorted);

// Writes the input's text as it was read into `into` from offset 0. The sorted table is of no
// use afterwards.
bool restore_input(sorted_input& sorted, platform::file into);

}  // namespace pipeline
