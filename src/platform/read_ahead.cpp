#include "platform/read_ahead.h"

#include <atomic>
#include <new>

#include <fcntl.h>

#include "platform/threads.h"

namespace platform {

namespace {

// Linux reads at most the device's read-ahead window (128 KiB by default, the least of any block
// device's) for one hint, however long the stretch it is given, so the stretch is asked for in
// pieces no longer than that. A piece already in the page cache costs a lookup, not a read.
constexpr std::uint64_t hint_piece_bytes = std::uint64_t{128} << 10;

struct read_ahead_state {
    int descriptor = -1;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::atomic<bool> stopping{false};
    pthread_t thread{};
};

void* read_ahead_main(void* argument) {
    auto& state = *static_cast<read_ahead_state*>(argument);
    for (std::uint64_t done = 0; done < state.bytes && !state.stopping.load(std::memory_order_relaxed);) {
        const std::uint64_t piece = state.bytes - done < hint_piece_bytes ? state.bytes - done : hint_piece_bytes;
        // Once the device's queue is full a hint waits for room in it, which paces the thread.
        if (posix_fadvise(state.descriptor, static_cast<off_t>(state.offset + done), static_cast<off_t>(piece),
                          POSIX_FADV_WILLNEED) != 0) {
            break;
        }
        done += piece;
    }
    return nullptr;
}

}  // namespace

void start_read_ahead(read_ahead& ahead, file opened, std::uint64_t offset, std::uint64_t bytes) {
    stop_read_ahead(ahead);
    if (bytes == 0 || opened.descriptor < 0 || opened.stripes != nullptr) return;
    auto* state = new (std::nothrow) read_ahead_state;
    if (state == nullptr) return;
    state->descriptor = opened.descriptor;
    state->offset = offset;
    state->bytes = bytes;
    if (!start_thread_without_signals(&state->thread, read_ahead_main, state, nullptr, read_ahead_stack_bytes)) {
        delete state;
        return;
    }
    ahead.state = state;
}

void stop_read_ahead(read_ahead& ahead) {
    auto* state = static_cast<read_ahead_state*>(ahead.state);
    if (state == nullptr) return;
    state->stopping.store(true, std::memory_order_relaxed);
    pthread_join(state->thread, nullptr);
    delete state;
    ahead.state = nullptr;
}

}  // namespace platform
