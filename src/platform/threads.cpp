/*
 * Starts a thread with signals blocked by blocking them in the caller just around pthread_create,
 * since a new thread inherits its creator's mask.
 */
#include "platform/threads.h"

#include <csignal>

namespace platform {

bool start_thread_without_signals(pthread_t* handle, void* (*main)(void*), void* argument, void* stack,
                                  std::size_t stack_bytes) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const bool sized = stack != nullptr ? pthread_attr_setstack(&attributes, stack, stack_bytes) == 0
                                        : stack_bytes == 0 || pthread_attr_setstacksize(&attributes, stack_bytes) == 0;
    if (!sized) {
        pthread_attr_destroy(&attributes);
        return false;
    }
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int failed = pthread_create(handle, &attributes, main, argument);
    // Runs whether or not the thread was created, so a failure does not leave the caller deaf to
    // signals.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return failed == 0;
}

}  // namespace platform
