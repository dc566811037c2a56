#include "platform/workers.h"

#include <algorithm>

#include <sys/mman.h>

#include "platform/threads.h"

namespace platform {

namespace {

// Worker threads run loops over shared work with shallow call chains; the sort engine keeps its
// recursion bounded to fit. The guard page at the bottom catches any overflow.
constexpr std::size_t guard_bytes = 4096;
// Rounds of a pause instruction an idle thread watches for work before it sleeps: ten to thirty
// microseconds, about what a sleep and a wake-up cost, and short enough not to take much from
// other programs on a busy machine.
constexpr unsigned idle_spins = 1000;

struct helper_thread {
    worker_pool* pool;
    unsigned number;
    pthread_t handle;
    void* stack;
};

struct helper_threads {
    helper_thread helpers[most_threads];
};

// Claims units of the posted job until none are left.
void claim_units(worker_pool& pool, unit_work work, void* context, std::size_t units, unsigned worker) {
    for (std::size_t unit; (unit = pool.next_unit.fetch_add(1, std::memory_order_relaxed)) < units;) {
        work(context, unit, worker);
    }
}

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The helper leaves the job; the last one out wakes a poster that waits for it.
void leave_job(worker_pool& pool) {
    if (pool.helpers_in_job.fetch_sub(1) == 1) pool.helpers_in_job.notify_one();
}

void* helper_main(void* argument) {
    helper_thread& self = *static_cast<helper_thread*>(argument);
    worker_pool& pool = *self.pool;
    std::uint64_t seen = 0;
    for (;;) {
        // The next job often comes within microseconds (the steps of one split follow each other):
        // watching for it a while costs less than a trip to sleep and back.
        std::uint64_t now = pool.generation.load();
        for (unsigned spin = 0; spin < idle_spins && now == seen; ++spin) {
            pause_briefly();
            now = pool.generation.load();
        }
        while (now == seen) {
            pool.generation.wait(seen);
            now = pool.generation.load();
        }
        seen = now;
        if (pool.stopping.load()) return nullptr;
        // Counted in first, then the look at `open`: a poster that has closed the job and seen
        // no helper counted in can never meet one that goes on to read the job's fields.
        pool.helpers_in_job.fetch_add(1);
        if (!pool.open.load()) {
            leave_job(pool);
            continue;
        }
        seen = pool.generation.load();
        if (self.number < pool.most_workers) claim_units(pool, pool.work, pool.context, pool.units, self.number);
        leave_job(pool);
    }
}

// Starts helpers 1 to threads - 1 on stacks of our own, unmapped at the join: glibc would keep
// its own ones cached and mapped, and under an address-space limit they would crowd out the
// memory the run needs. Stops at the first helper that cannot be had.
void start_helpers(worker_pool& pool) {
    pool.start_attempted = true;
    if (pool.threads <= 1) return;
    auto* threads = static_cast<helper_threads*>(
        mmap(nullptr, sizeof(helper_threads), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (threads == MAP_FAILED) return;
    pool.thread_handles = threads;
    for (unsigned number = 1; number < pool.threads; ++number) {
        void* stack = mmap(nullptr, helper_stack_bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) break;
        // The lowest page stays inaccessible, so an overflow faults instead of writing elsewhere.
        mprotect(stack, guard_bytes, PROT_NONE);
        helper_thread& helper = threads->helpers[pool.started];
        helper.pool = &pool;
        helper.number = number;
        helper.stack = stack;
        if (!start_thread_without_signals(&helper.handle, helper_main, &helper, stack, helper_stack_bytes)) {
            munmap(stack, helper_stack_bytes);
            break;
        }
        ++pool.started;
    }
}

// Joins every helper and unmaps its stack.
void stop_helpers(worker_pool& pool) {
    auto* threads = static_cast<helper_threads*>(pool.thread_handles);
    if (threads != nullptr) {
        pool.stopping.store(true);
        pool.generation.fetch_add(1);
        pool.generation.notify_all();
        for (unsigned i = 0; i < pool.started; ++i) {
            pthread_join(threads->helpers[i].handle, nullptr);
            munmap(threads->helpers[i].stack, helper_stack_bytes);
        }
        munmap(threads, sizeof(helper_threads));
    }
    pool.thread_handles = nullptr;
    pool.started = 0;
    pool.stopping.store(false);
}

}  // namespace

void open_workers(worker_pool& pool, unsigned threads) {
    pool.threads = std::clamp(threads, 1u, most_threads);
    pool.started = 0;
    pool.start_attempted = false;
    pool.stopping.store(false);
    pool.open.store(false);
    pool.helpers_in_job.store(0);
    pool.thread_handles = nullptr;
}

void close_workers(worker_pool& pool) {
    stop_helpers(pool);
    open_workers(pool, pool.threads);
}

bool release_helpers(worker_pool& pool) {
    const bool were_running = pool.started > 0;
    stop_helpers(pool);
    pool.threads = 1;
    pool.start_attempted = true;
    return were_running;
}

void keep_threads(worker_pool& pool, unsigned threads) {
    if (threads < 1) threads = 1;
    if (threads >= pool.threads) return;
    // The helpers are joined and the ones kept start again with the next job: simpler than
    // stopping some of them, and a thread start costs microseconds against a merge.
    stop_helpers(pool);
    pool.threads = threads;
    pool.start_attempted = false;
}

void run_job(worker_pool& pool, std::size_t units, unit_work work, void* context, unsigned most_workers) {
    if (units == 0) return;
    if (most_workers == 0 || most_workers > pool.threads) most_workers = pool.threads;
    // A single unit, or a job meant for one thread, is run on the spot: no helper is woken.
    if (units == 1 || most_workers == 1) {
        for (std::size_t unit = 0; unit < units; ++unit) work(context, unit, 0);
        return;
    }
    if (!pool.start_attempted) start_helpers(pool);
    if (pool.started == 0) {
        for (std::size_t unit = 0; unit < units; ++unit) work(context, unit, 0);
        return;
    }
    pool.work = work;
    pool.context = context;
    pool.units = units;
    pool.most_workers = most_workers;
    pool.next_unit.store(0, std::memory_order_relaxed);
    pool.open.store(true);
    pool.generation.fetch_add(1);
    pool.generation.notify_all();
    claim_units(pool, work, context, units, 0);
    // Every unit is claimed; close the job to latecomers and wait for those still in it, briefly
    // watching before sleeping, as the helpers do.
    pool.open.store(false);
    unsigned in_job = pool.helpers_in_job.load();
    for (unsigned spin = 0; spin < idle_spins && in_job != 0; ++spin) {
        pause_briefly();
        in_job = pool.helpers_in_job.load();
    }
    while (in_job != 0) {
        pool.helpers_in_job.wait(in_job);
        in_job = pool.helpers_in_job.load();
    }
}

}  // namespace platform
