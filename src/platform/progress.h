// How far the running step of the run has got, for the live progress line: the run sets the
// step's total when it begins it, and the step's workers add what they finish, from any thread.
// Counting costs one relaxed atomic add per unit of work; nothing here reads the clock or prints.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

struct step_progress {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
};

// The one meter of the process.
extern step_progress progress;

// A new step of `total` units (bytes or lines), none of them done yet.
inline void begin_progress(std::uint64_t total) {
    progress.done.store(0, std::memory_order_relaxed);
    progress.total.store(total, std::memory_order_relaxed);
}

inline void add_progress(std::uint64_t units) { progress.done.fetch_add(units, std::memory_order_relaxed); }

}  // namespace platform
