// Letting the kernel drop the cached pages of a file that is about to be replaced, from a thread
// of its own, while the process writes the file's replacement: the memory then goes back while
// the new content is written, not all at once when the old file is finally freed. Only a hint,
// and one that never writes anything: pages are dropped only when none of the file's pages is
// dirty or being written back, as the kernel reports it (cachestat), so that the file's content
// stays whole on its storage and no write for a file on its way out is started. Where the kernel
// cannot tell, or no thread can be had, nothing is dropped. The thread takes no asynchronous
// signal.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// What the kernel reports of a file's pages in its cache.
struct cached_pages {
    std::uint64_t cached = 0;
    std::uint64_t dirty = 0;         // changed and not yet written to storage
    std::uint64_t written_back = 0;  // being written to storage now
};

// The whole file's pages. Fails where the kernel has no such report (before Linux 6.5).
bool query_cached_pages(file opened, cached_pages* pages);

struct cache_release {
    void* state = nullptr;  // the platform's own
};

// Starts dropping the cached pages of `opened` (a plain file, not striped, of 1 MiB or more: a
// smaller one keeps its few pages until it is closed) when every one of them is clean. Any
// release still going is finished first.
void start_cache_release(cache_release& release, file opened);

// Waits for the thread: once it returns, the file may be closed or reused. Safe on a release
// never started or already finished.
void finish_cache_release(cache_release& release);

}  // namespace platform
