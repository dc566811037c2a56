// Helpers that several test files share, so that each is written once.
#pragma once

#include "platform/workers.h"

namespace testing_support {

// A pool of `threads` workers for the length of a test.
struct test_workers {
    explicit test_workers(unsigned threads) { platform::open_workers(pool, threads); }
    ~test_workers() { platform::close_workers(pool); }
    test_workers(const test_workers&) = delete;
    test_workers& operator=(const test_workers&) = delete;
    platform::worker_pool pool;
};

}  // namespace testing_support
