// The groups one pass of merging cuts the runs into: neighbours, at most a fan-in each, as many
// as the passes after it can take, the largest as small as can be (a group is written beside all
// the runs before its old space is given back, so the largest is what the pass takes beyond the
// runs), and a held run alone in its group wherever the passes allow, so that it is carried over
// as it is and its line is never copied into a run. Pure arithmetic on the runs' sizes.
#pragma once

#include <cstddef>

#include "external/runs.h"

namespace external {

// Writes where each group ends (one past its last run) into `ends`, which holds a place for
// each run; the number of groups.
std::size_t plan_groups(const run_set& runs, std::size_t fan_in, std::size_t* ends);

}  // namespace external
