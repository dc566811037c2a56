// The one scheduler behind every parallel step: a pool of worker threads that run jobs.
// A job is a number of units; the thread that posts it takes part, any helper may claim units,
// and the post returns once every unit has run exactly once. Helpers are started when the first
// job of more than one unit is posted; those that cannot be started (no memory for a stack, a
// thread limit) only make the work slower, never wrong: the poster claims whatever is left.
// One thread posts at a time, and a unit never posts a job of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace platform {

// The most threads any step uses, the caller's own included.
inline constexpr unsigned most_threads = 256;

// Work that is cut up in advance is cut into this many units per thread, so that a slow or busy
// core holds up the others by at most a quarter of its share.
inline constexpr unsigned units_per_thread = 4;

// Each helper's stack, its guard page included: mapped whole while the helper lives.
inline constexpr std::size_t helper_stack_bytes = std::size_t{2} << 20;

// work(context, unit, worker): `worker` is 0 for the posting thread and 1 to threads - 1 for the
// helpers; no two units run on the same worker number at the same time, so it can index
// per-thread scratch.
using unit_work = void (*)(void* context, std::size_t unit, unsigned worker);

struct worker_pool {
    unsigned threads = 1;  // asked for, the caller's thread included
    unsigned started = 0;  // helpers running
    bool start_attempted = false;

    // The posted job. Its fields are written before `open` is set and read by a helper only
    // after it has counted itself in and seen `open`; the poster changes nothing while any
    // helper is counted in.
    unit_work work = nullptr;
    void* context = nullptr;
    std::size_t units = 0;
    unsigned most_workers = 0;                 // helpers numbered this or above sit the job out
    std::atomic<std::uint64_t> generation{0};  // bumped for every job and for the stop
    std::atomic<bool> open{false};             // a job takes helpers
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> helpers_in_job{0};
    std::atomic<std::size_t> next_unit{0};

    void* thread_handles = nullptr;  // the platform's own bookkeeping of the helper threads
};

// Prepares a pool for up to `threads` threads (the caller's included; 0 counts as 1, more than
// most_threads as most_threads). Starts no thread yet.
void open_workers(worker_pool& pool, unsigned threads);

// Stops and joins every helper. The pool may then be opened again.
void close_workers(worker_pool& pool);

// Stops the helpers and runs every later job on the caller's thread alone, giving back their
// stacks: for a step that could not get the memory it needs. True when any helper was running,
// that is when retrying the allocation may now succeed.
bool release_helpers(worker_pool& pool);

// Lowers the pool to `threads` threads (the caller's included) for every later job, giving back
// the stacks of the helpers beyond them at once: for steps that plan with fewer threads and count
// the memory of those they keep. Never raises the count.
void keep_threads(worker_pool& pool, unsigned threads);

// Runs work(context, unit, worker) once for every unit in [0, units) and returns when all have
// run. At most `most_workers` threads take part (0 means all of the pool's). Units are claimed
// in increasing order.
void run_job(worker_pool& pool, std::size_t units, unit_work work, void* context, unsigned most_workers = 0);

// The same for any callable f(unit, worker).
template <typename Work>
void run_job(worker_pool& pool, std::size_t units, Work&& work, unsigned most_workers = 0) {
    using callable = std::remove_reference_t<Work>;
    run_job(
        pool, units,
        [](void* context, std::size_t unit, unsigned worker) { (*static_cast<callable*>(context))(unit, worker); },
        const_cast<void*>(static_cast<const void*>(&work)), most_workers);
}

// The number of distinct worker numbers a job may see: the pool's threads.
inline unsigned worker_count(const worker_pool& pool) { return pool.threads; }

}  // namespace platform
