// Sorting a stretch of a chunk's table by keys a key maker writes for each line: every line's
// entry (its address, its key, a NUL) is built on every worker into a buffer per unit of lines,
// the engine sorts the entries as plain byte strings, and the stretch is pointed at the lines
// again, the starts of runs of equal keys marked. The ways of breaking ties between equal keys
// walk those runs (order_short_runs). Reports failure by result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "lines/line_store.h"
#include "order/engine_tunables.h"
#include "order/line_order.h"
#include "platform/progress.h"
#include "platform/workers.h"

namespace keys {

// Lines whose keys one worker builds into one buffer of its own: large enough that the buffers
// are few, small enough that every worker has several to take.
inline constexpr std::uint64_t lines_per_key_unit = 65536;

// The fewest lines a unit of keys is cut to, where a chunk holds too few lines for every worker
// to have several units of lines_per_key_unit (long lines with many keys cost more a line).
inline constexpr std::uint64_t fewest_lines_per_key_unit = 4096;

// The lines of one unit of sort_by_keys for `count` lines on `threads`: lines_per_key_unit, or
// less, down to fewest_lines_per_key_unit, so that each thread has units_per_thread to take.
inline std::uint64_t key_unit_lines(std::uint64_t count, unsigned threads) {
    const std::uint64_t wanted = std::uint64_t{threads} * platform::units_per_thread;
    const std::uint64_t lines = (count + wanted - 1) / wanted;
    if (lines < fewest_lines_per_key_unit) return fewest_lines_per_key_unit;
    return lines < lines_per_key_unit ? lines : lines_per_key_unit;
}

// Runs of equal keys at least this long are ordered on every worker; shorter ones each by one.
inline constexpr std::uint64_t long_tie_run = 4096;

// The encoder leaves off the last key's low end mark (the string's end sorts as low); with a
// tie-break after the keys it must stand, so that the tie-break lines up. Where that key needed
// none, or has another, the extra byte is the same in every entry and changes no order.
inline constexpr char keys_end_mark = '\x01';

// Writes a line's key into out[0, capacity) and returns its length, as order::line_key_maker
// (encode_key's contract); the key holds no NUL. `context` is the maker's own.
using key_maker = order::line_key_maker;

struct key_buffer {
    char* bytes = nullptr;
    std::size_t used = 0;
    std::size_t capacity = 0;
    bool in_block = false;  // bytes are a platform block (a large buffer), not the heap's
};

// Room for `more` bytes after the used ones. False for lack of memory, the buffer as it was. A
// buffer that grows to huge_page_threshold or more moves into a block of its own, in huge pages:
// a unit's keys are megabytes of fresh memory, faulted in 4 KiB at a time otherwise.
bool reserve(key_buffer& b, std::size_t more);

// Frees the buffer's bytes, whichever way they were had; the buffer is empty again.
void release_key_buffer(key_buffer& b);

// Appends `line`'s key made by `make` with `context`, growing the buffer as it asks.
bool append_key(key_buffer& b, const char* line, std::size_t length, key_maker make, const void* context);

// A line's entry, besides its key: the address and the NUL.
inline constexpr std::size_t entry_overhead = sizeof(char*) + 1;

// Room a buffer sized from the expected key bytes leaves for lines whose keys run longer.
inline constexpr double key_buffer_margin = 1.125;

// Sorts lines[0, count) (lines of `store`) by the keys `make` gives them with `context`, equal keys in the
// engine's order for equal strings; first_of_run[k] (count bytes) is then nonzero where a run of
// equal keys begins. `key_bytes_per_text_byte`, when above 0, sizes each unit's buffer once from
// the text its lines span. False when the entries could not get their memory: nothing has moved.
bool sort_by_keys(const lines::line_store& store, char** lines, std::uint64_t count, key_maker make,
                  const void* context, double key_bytes_per_text_byte, const order::engine_limits& limits, platform::step_progress* meter,
                  unsigned char* first_of_run);

// Lines in input order: a chunk's text is in input order.
inline bool by_address(const char* a, const char* b) { return a < b; }

// The runs of two lines or more that first_of_run marks in a stretch of `count` lines: each run
// shorter than `long_run` lines goes to order_short(begin, end) on every worker (a unit of lines,
// cut as sort_by_keys cuts them so that every worker has several, takes the runs that begin in
// it, to their ends); the longer ones come back, to be ordered on
// every worker one after another.
template <typename Order>
std::vector<std::pair<std::uint64_t, std::uint64_t>> order_short_runs(platform::worker_pool& workers,
                                                                      const unsigned char* first_of_run,
                                                                      std::uint64_t count, std::uint64_t long_run,
                                                                      Order&& order_short) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> long_runs;
    std::mutex long_runs_lock;
    const std::uint64_t unit_lines = key_unit_lines(count, workers.threads);
    const std::uint64_t units = (count + unit_lines - 1) / unit_lines;
    platform::run_job(workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
        const std::uint64_t first = unit * unit_lines;
        const std::uint64_t last = first + unit_lines < count ? first + unit_lines : count;
        for (std::uint64_t k = first; k < last; ++k) {
            if (first_of_run[k] == 0) continue;
            std::uint64_t end = k + 1;
            while (end < count && first_of_run[end] == 0) ++end;
            if (end - k >= long_run) {
                const std::lock_guard<std::mutex> hold(long_runs_lock);
                long_runs.emplace_back(k, end);
            } else if (end - k > 1) {
                order_short(k, end);
            }
            k = end - 1;
        }
    });
    return long_runs;
}

}  // namespace keys
