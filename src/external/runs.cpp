#include "external/runs.h"

#include <algorithm>
#include <cstdlib>

#include "lines/line_writer.h"

namespace external {

bool add_run(run_set& runs, std::uint64_t offset, std::uint64_t size) {
    if (runs.count == runs.capacity) {
        const std::size_t capacity = runs.capacity == 0 ? 64 : runs.capacity * 2;
        void* grown = std::realloc(runs.list, capacity * sizeof(run));
        if (grown == nullptr) return false;
        runs.list = static_cast<run*>(grown);
        runs.capacity = capacity;
    }
    const std::size_t first = runs.count == 0 ? 0 : runs.list[runs.count - 1].first_start + runs.list[runs.count - 1].start_count;
    runs.list[runs.count++] = run{offset, size, first, runs.starts.count - first};
    return true;
}

std::uint64_t longest_line_bound(const run_set& runs) {
    std::uint64_t widest = 0;
    for (std::size_t r = 0; r < runs.count; ++r) {
        const run& each = runs.list[r];
        for (std::size_t k = 0; k < each.start_count; ++k) {
            const std::size_t at = each.first_start + k;
            const std::uint64_t next = k + 1 < each.start_count ? runs.starts.at[at + 1] : each.offset + each.size;
            widest = std::max(widest, next - runs.starts.at[at]);
        }
    }
    return widest;
}

void release_runs(run_set& runs) {
    platform::close_file(runs.storage);
    runs.storage = platform::file{};
    std::free(runs.list);
    lines::release_line_starts(runs.starts);
    runs = run_set{};
}

run_write_result write_run(run_set& runs, const temporary_folder& folder, const lines::line_store& sorted) {
    if (runs.storage.descriptor < 0 && !create_storage(folder, &runs.storage)) return run_write_result::create_failed;
    const std::uint64_t size = lines::output_size(sorted);
    if (!lines::write_lines(sorted, runs.storage, true, runs.end, &runs.starts)) {
        return runs.starts.short_of_room ? run_write_result::memory_failed : run_write_result::write_failed;
    }
    if (runs.starts.short_of_room || !add_run(runs, runs.end, size)) return run_write_result::memory_failed;
    runs.end += size;
    return run_write_result::written;
}

std::uint64_t bytes_of_runs(const run_set& runs, std::size_t first, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t r = first; r < first + count; ++r) total += runs.list[r].size;
    return total;
}

}  // namespace external
