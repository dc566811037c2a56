// How far the running step of a run has got, for the live progress line: the run owns one meter,
// sets the step's total when it begins it, and hands the meter to the steps, whose workers add
// what they finish, from any thread. Counting costs one relaxed atomic add per unit of work;
// nothing here reads the clock or prints.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

struct step_progress {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};  // 0 while the step's size is unknown
};

// A new step of `total` units (bytes or lines), none of them done yet.
inline void begin_progress(step_progress& meter, std::uint64_t total) {
    meter.done.store(0, std::memory_order_relaxed);
    meter.total.store(total, std::memory_order_relaxed);
}

// Counts `units` done on `meter`; a step given no meter counts nothing.
inline void add_progress(step_progress* meter, std::uint64_t units) {
    if (meter != nullptr) meter->done.fetch_add(units, std::memory_order_relaxed);
}

}  // namespace platform
