/*
 * Calls a function periodically from a thread that sleeps on a condition variable, so a stop cuts
 * the wait short. The heap state is filled before the thread starts and freed only after the join,
 * because the thread uses its lock and flag until it returns.
 */
#include "platform/ticker.h"

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <new>

#include "platform/threads.h"

namespace platform {

namespace {

struct ticker_state {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    unsigned period_ms = 0;
    void (*tick)(void*) = nullptr;
    void* context = nullptr;
    pthread_t thread{};
};

void* ticker_main(void* argument) {
    auto& state = *static_cast<ticker_state*>(argument);
    std::unique_lock<std::mutex> held(state.lock);
    for (;;) {
        // The wait comes first: with a period of 250 ms, the first tick is due about 250 ms after
        // the start.
        if (state.wake.wait_for(held, std::chrono::milliseconds(state.period_ms), [&] { return state.stopping; })) {
            return nullptr;
        }
        // Unlocked during the callback so that stop_ticker can set the flag meanwhile; the next
        // wait_for checks it before sleeping.
        held.unlock();
        state.tick(state.context);
        held.lock();
    }
}

}  // namespace

bool start_ticker(ticker& t, unsigned period_ms, void (*tick)(void* context), void* context) {
    auto* state = new (std::nothrow) ticker_state;
    if (state == nullptr) return false;
    state->period_ms = period_ms;
    state->tick = tick;
    state->context = context;
    if (!start_thread_without_signals(&state->thread, ticker_main, state, nullptr, 0)) {
        delete state;
        return false;
    }
    t.state = state;
    return true;
}

void stop_ticker(ticker& t) {
    auto* state = static_cast<ticker_state*>(t.state);
    if (state == nullptr) return;
    {
        std::lock_guard<std::mutex> held(state->lock);
        state->stopping = true;
    }
    state->wake.notify_one();
    pthread_join(state->thread, nullptr);
    delete state;
    t.state = nullptr;
}

}  // namespace platform
