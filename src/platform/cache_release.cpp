#include "platform/cache_release.h"

#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/threads.h"

namespace platform {

namespace {

// The call's number is the same on every architecture that has it; older C libraries lack the name.
#ifdef SYS_cachestat
constexpr long cachestat_call = SYS_cachestat;
#else
constexpr long cachestat_call = 451;
#endif

// The kernel's own layouts for the call (linux/mman.h), which older headers lack.
struct cachestat_range {
    std::uint64_t offset;
    std::uint64_t length;  // 0: to the end of the file
};
struct cachestat_report {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t written_back;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};

// Its thread calls into the kernel alone.
constexpr std::size_t release_stack_bytes = std::size_t{64} << 10;

// A file smaller than this is left to give its pages back at its close: they are few, and starting
// the thread (its stack mapped, the thread made and joined) cost more than a small sort's output.
constexpr off_t least_released_bytes = off_t{1} << 20;

struct release_state {
    pthread_t thread{};
    int descriptor = -1;
};

void* release_main(void* argument) {
    const auto& state = *static_cast<release_state*>(argument);
    cached_pages pages;
    const file opened{state.descriptor};
    // A dirty page would be written to storage before the kernel could drop it.
    if (query_cached_pages(opened, &pages) && pages.cached != 0 && pages.dirty == 0 && pages.written_back == 0) {
        (void)posix_fadvise(state.descriptor, 0, 0, POSIX_FADV_DONTNEED);
    }
    return nullptr;
}

}  // namespace

bool query_cached_pages(file opened, cached_pages* pages) {
    cachestat_range range{0, 0};
    cachestat_report report{};
    if (syscall(cachestat_call, opened.descriptor, &range, &report, 0) != 0) return false;
    pages->cached = report.cached;
    pages->dirty = report.dirty;
    pages->written_back = report.written_back;
    return true;
}

void start_cache_release(cache_release& release, file opened) {
    finish_cache_release(release);
    if (opened.descriptor < 0 || opened.stripes != nullptr) return;
    struct stat status {};
    if (fstat(opened.descriptor, &status) != 0 || status.st_size < least_released_bytes) return;
    auto* state = new (std::nothrow) release_state;
    if (state == nullptr) return;
    state->descriptor = opened.descriptor;
    if (!start_thread_without_signals(&state->thread, release_main, state, nullptr, release_stack_bytes)) {
        delete state;
        return;
    }
    release.state = state;
}

void finish_cache_release(cache_release& release) {
    auto* state = static_cast<release_state*>(release.state);
    if (state == nullptr) return;
    pthread_join(state->thread, nullptr);
    delete state;
    release.state = nullptr;
}

}  // namespace platform
