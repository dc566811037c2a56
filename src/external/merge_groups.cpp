#include "external/merge_groups.h"

#include <algorithm>
#include <cstdint>

namespace external {

namespace {

// The most groups a pass from `runs` runs may make and still leave no more passes than merging
// groups of fan_in would: fan_in to the power of the passes left after it.
std::size_t most_groups(std::size_t runs, std::size_t fan_in) {
    std::size_t groups = 1;
    for (std::size_t reach = fan_in; reach < runs; reach = reach > SIZE_MAX / fan_in ? SIZE_MAX : reach * fan_in) {
        groups = reach;
    }
    return groups;
}

// Cuts the runs into groups of at most fan_in neighbours, none above `cap` bytes unless it is one
// run alone, each as long as those allow, and every held run alone when `held_alone`; writes where
// each ends (one past its last run) into `ends` when given. The number of groups.
std::size_t cut_groups(const run_set& runs, std::size_t fan_in, std::uint64_t cap, bool held_alone, std::size_t* ends) {
    std::size_t groups = 0;
    for (std::size_t first = 0; first < runs.count; ++groups) {
        std::uint64_t bytes = runs.list[first].size;
        std::size_t end = first + 1;
        while (end < runs.count && end - first < fan_in && bytes + runs.list[end].size <= cap &&
               !(held_alone && (runs.list[first].held || runs.list[end].held))) {
            bytes += runs.list[end++].size;
        }
        if (ends != nullptr) ends[groups] = end;
        first = end;
    }
    return groups;
}

}  // namespace

std::size_t plan_groups(const run_set& runs, std::size_t fan_in, std::size_t* ends) {
    const std::size_t most = most_groups(runs.count, fan_in);
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool any_held = false;
    for (std::size_t r = 0; r < runs.count; ++r) {
        low = std::max(low, runs.list[r].size);
        high += runs.list[r].size;
        any_held = any_held || runs.list[r].held;
    }
    // A held run alone in its group is carried over as it is, its line never copied into a run:
    // wherever the passes left allow that many groups.
    const bool held_alone = any_held && cut_groups(runs, fan_in, high, true, nullptr) <= most;
    // The least cap that needs no more groups than the passes allow; the whole always does.
    while (low < high) {
        const std::uint64_t cap = low + (high - low) / 2;
        if (cut_groups(runs, fan_in, cap, held_alone, nullptr) <= most) {
            high = cap;
        } else {
            low = cap + 1;
        }
    }
    return cut_groups(runs, fan_in, low, held_alone, ends);
}

}  // namespace external
