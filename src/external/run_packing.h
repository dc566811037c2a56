// Whether a sort's runs are packed, judged once, from its first chunk: its lines must pack well,
// and packing must pay for its time where the runs would stay in memory (budget.h's
// packing_pays, from the memory left, the kernel's writeback threshold and the folder's room).
// Reports by result; nothing prints.
#pragma once

#include <cstdint>

#include "external/temporary_storage.h"
#include "lines/line_store.h"

namespace external {

struct packing_choice {
    bool packed = false;
    double share = 1;  // what a sample of the first chunk's lines packed to
};

// `first`: the first chunk, sorted; `run_bytes` its run's bytes as they are, `total` all the
// runs' (judged from it), `output_bytes` the output's, under `budget` on `threads` threads, the
// runs going into `folder`.
packing_choice choose_packing(const lines::line_store& first, std::uint64_t run_bytes, std::uint64_t total,
                              std::uint64_t output_bytes, std::uint64_t budget, unsigned threads,
                              const temporary_folder& folder);

}  // namespace external
