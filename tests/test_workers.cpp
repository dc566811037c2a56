// The scheduler every parallel step runs on: whatever the number of jobs, units and threads, and
// however many helpers could actually be started, every unit of a job runs exactly once, on a
// worker number no other running unit has, and the post returns only after all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/workers.h"
#include "test_support.h"

namespace {

constexpr std::size_t most_units = 5;

// One job's record: how often each unit ran, and whether two units ever shared a worker number.
struct job_record {
    std::atomic<unsigned> runs[most_units];
    std::atomic<bool> busy[platform::most_threads];
    std::atomic<bool> shared_worker{false};
};

void record_unit(job_record& record, std::size_t unit, unsigned worker) {
    if (record.busy[worker].exchange(true)) record.shared_worker = true;
    record.runs[unit].fetch_add(1);
    record.busy[worker].store(false);
}

// Posts `jobs` jobs of 1 to most_units units; returns the first job that went wrong, or -1.
long long run_many_jobs(platform::worker_pool& pool, std::uint64_t jobs) {
    job_record record{};
    for (std::uint64_t job = 0; job < jobs; ++job) {
        const std::size_t units = 1 + static_cast<std::size_t>(job * 2654435761u % most_units);
        for (std::size_t unit = 0; unit < most_units; ++unit) record.runs[unit].store(0, std::memory_order_relaxed);
        platform::run_job(pool, units,
                          [&record](std::size_t unit, unsigned worker) { record_unit(record, unit, worker); });
        for (std::size_t unit = 0; unit < most_units; ++unit) {
            if (record.runs[unit].load() != (unit < units ? 1u : 0u)) return static_cast<long long>(job);
        }
        if (record.shared_worker.load()) return static_cast<long long>(job);
    }
    return -1;
}

// More jobs than a 22-bit count can number, so nothing may depend on a job number fitting a field.
constexpr std::uint64_t many_jobs = (std::uint64_t{1} << 22) + 1000;

// With one thread the jobs run on the spot; with helpers each one is posted, claimed and waited
// for, the path that once numbered jobs in a field that wrapped.
TEST(Workers, EveryUnitOfManyJobsRunsExactlyOnce) {
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        testing_support::test_workers workers(threads);
        EXPECT_EQ(run_many_jobs(workers.pool, many_jobs), -1);
    }
}

TEST(Workers, AJobCanBeLimitedToFewerWorkers) {
    testing_support::test_workers workers(8);
    std::atomic<unsigned> highest{0};
    std::atomic<unsigned> ran{0};
    for (int round = 0; round < 200; ++round) {
        platform::run_job(
            workers.pool, 64,
            [&](std::size_t, unsigned worker) {
                unsigned seen = highest.load();
                while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
                }
                ran.fetch_add(1);
            },
            3);
    }
    EXPECT_EQ(ran.load(), 200u * 64u);
    EXPECT_LT(highest.load(), 3u);
}

TEST(Workers, WithHelpersReleasedTheCallerRunsEverything) {
    testing_support::test_workers workers(6);
    EXPECT_EQ(run_many_jobs(workers.pool, 1000), -1);  // starts the helpers
    EXPECT_TRUE(platform::release_helpers(workers.pool));
    EXPECT_EQ(platform::worker_count(workers.pool), 1u);
    unsigned highest = 0;
    platform::run_job(workers.pool, 100, [&](std::size_t, unsigned worker) { highest = std::max(highest, worker); });
    EXPECT_EQ(highest, 0u);
}

// Helpers that cannot be started (here: no address space left for their stacks, none or only
// some of them) leave the poster to do the rest; in a child, since the limit cannot be undone.
TEST(Workers, HelpersThatCannotBeStartedOnlySlowTheWorkDown) {
#ifdef ROWSIFT_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space; no limit lets them run";
#else
    const auto address_space_in_use = []() -> std::uint64_t {
        FILE* status = std::fopen("/proc/self/status", "r");
        if (status == nullptr) return 0;
        char line[256];
        std::uint64_t kib = 0;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::strtoull(line + 7, nullptr, 10);
        }
        std::fclose(status);
        return kib * 1024;
    };
    for (std::uint64_t room : {std::uint64_t{1} << 20, std::uint64_t{5} << 20}) {
        SCOPED_TRACE(testing::Message() << (room >> 20) << " MiB of address space to spare");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static platform::worker_pool pool;
            platform::open_workers(pool, 16);
            const std::uint64_t in_use = address_space_in_use();
            const rlimit limit{in_use + room, in_use + room};
            if (in_use == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
            const long long bad = run_many_jobs(pool, 200000);
            const bool some_missing = pool.started < 15;
            platform::close_workers(pool);
            _exit(bad != -1 ? 1 : some_missing ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
        EXPECT_NE(WEXITSTATUS(status), 1) << "a unit ran twice, not at all, or on a busy worker";
        EXPECT_NE(WEXITSTATUS(status), 2) << "every helper started: the limit did not bite";
        EXPECT_NE(WEXITSTATUS(status), 3) << "could not set the limit";
    }
#endif
}

}  // namespace
