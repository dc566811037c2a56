/*
 * Chooses among three forms of the sorted content: a merge of inputs when merged_inputs is set,
 * else runs when in_runs is set, else the chunk held in memory. merged_inputs is tested first, so
 * it wins over in_runs. Both merging forms leave their outcome in last_merge, which a caller reads
 * after write_content fails.
 */
#include "pipeline/sorted_content.h"

#include "external/merge.h"
#include "lines/line_writer.h"

namespace pipeline {

std::uint64_t content_size(const sorted_input& sorted) {
    if (sorted.merged_inputs != nullptr) return sorted.merged_inputs->output_size;
    // Sums the same range of runs, 0 to count, that write_content merges.
    return sorted.in_runs ? external::bytes_of_runs(sorted.runs, 0, sorted.runs.count) : lines::output_size(sorted.chunk);
}

bool content_repeatable(const sorted_input& sorted) {
    return sorted.merged_inputs == nullptr || !sorted.merged_inputs->streaming;
}

bool write_content(sorted_input& sorted, platform::file into, bool at_offsets, content_use use) {
    if (sorted.merged_inputs != nullptr) {
        // The inputs are files the merge may read again, whatever `use` says; a merge of streams
        // writes once (content_repeatable).
        switch (external::write_merge(*sorted.merged_inputs, into, at_offsets)) {
            case external::input_merge_result::ok: sorted.last_merge = external::merge_result::ok; return true;
            case external::input_merge_result::memory_failed: sorted.last_merge = external::merge_result::memory_failed; break;
            case external::input_merge_result::write_failed: sorted.last_merge = external::merge_result::write_failed; break;
            // These all fold into read_failed, so last_merge cannot tell a second write of a
            // streamed merge from a failed read.
            case external::input_merge_result::already_written:
            case external::input_merge_result::open_failed:
            case external::input_merge_result::read_failed:
            case external::input_merge_result::storage_not_created:
            case external::input_merge_result::storage_failed: sorted.last_merge = external::merge_result::read_failed; break;
        }
        return false;
    }
    // last_merge keeps its earlier value on this path, so a failure here shows only in the result.
    if (!sorted.in_runs) return lines::write_lines(sorted.chunk, into, at_offsets);
    external::merge_target target{into, 0, at_offsets, nullptr};
    target.consume_runs = use == content_use::last;
    // workers is dereferenced, so it must be set whenever in_runs is.
    sorted.last_merge = external::merge_runs(sorted.runs, 0, sorted.runs.count, target, sorted.merge_by, sorted.plan,
                                             *sorted.workers, sorted.meter);
    return sorted.last_merge == external::merge_result::ok;
}

bool can_restore_input(const sorted_input& sorted) {
    return !sorted.in_runs && sorted.merged_inputs == nullptr && sorted.restorable;
}

bool restore_input(sorted_input& sorted, platform::file into) {
    // The check runs first: content that cannot be restored gives false with nothing written.
    return can_restore_input(sorted) && lines::write_original_text(sorted.chunk, into);
}

}  // namespace pipeline
