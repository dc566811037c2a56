// The one way the platform layer starts a thread of its own (the worker pool's helpers, the
// progress line's ticker): with every asynchronous signal blocked, so that a stop signal always
// reaches the run's own thread, which alone decides when one may take effect (it holds them
// while a file is rewritten, and helpers write parts of that file). Internal to src/platform.
#pragma once

#include <cstddef>

#include <pthread.h>

namespace platform {

// Starts main(argument) on a new thread that inherits a mask blocking every signal; the
// caller's own mask is left as it was. The thread runs on `stack` (`stack_bytes` long) when it is
// given, else on one of the library's: `stack_bytes` long, or of the library's size when that is
// 0. False, with no thread started, when none can be had.
bool start_thread_without_signals(pthread_t* handle, void* (*main)(void*), void* argument, void* stack,
                                  std::size_t stack_bytes);

}  // namespace platform
