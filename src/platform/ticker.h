// A thread that calls a function at a steady pace until it is stopped: for the live progress line.
// The thread takes no asynchronous signal, so stop signals keep reaching the run's own thread.
// Fails only when no thread can be had, and then simply never ticks.
#pragma once

namespace platform {

struct ticker {
    void* state = nullptr;  // the platform's own
};

// Calls tick(context) every `period_ms` milliseconds from a thread of its own.
bool start_ticker(ticker& t, unsigned period_ms, void (*tick)(void* context), void* context);

// Stops the calls and joins the thread; returns once no call is running. Safe on a ticker that
// never started.
void stop_ticker(ticker& t);

}  // namespace platform
