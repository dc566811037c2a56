/*
 * Sorts a range of lines on the calling thread with a loop over an explicit stack instead of
 * recursion. A popped range is either finished from the scratch's cached space or given to
 * split_step, which hands its buckets back through local_splitter onto the same stack. Under a
 * column rule partition_short runs first, so that the keys sorted here all start inside their
 * lines.
 */
#include "order/sort_range.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "order/split_step.h"
#include "platform/progress.h"

namespace order::engine_parts {

namespace {

// The one-thread sort's side of a split step: every piece of work alone, ranges onto the
// thread's own stack.
template <bool fold>
struct local_splitter {
    // Of buckets of 600, 300 and 100 lines, the 600 is pushed first and popped last. The others
    // hold at most half the range, so nested splits shrink quickly and the stack stays shallow.
    static constexpr bool largest_first = true;
    const key_layout& keys;
    scratch& s;
    std::size_t& pending;

    std::size_t common_prefix(const range_task& t) const {
        const std::size_t common = sampled_common_prefix<fold>(keys, t.begin, t.size, t.depth);
        if (common == 0) return 0;
        const std::size_t key_at = keys.key_offset + t.depth;
        // The sample may overstate what all keys share, so every line is checked against the first
        // one, up to the sampled length.
        return common_prefix_of_lines<fold>(t.begin, t.size, key_at, t.begin[0] + key_at, common);
    }

    std::size_t position_shift(const range_task& t) const {
        std::uintptr_t low = UINTPTR_MAX;
        std::uintptr_t high = 0;
        bool ascending = true;
        for (std::size_t i = 0; i < t.size; ++i) {
            const auto at = reinterpret_cast<std::uintptr_t>(t.begin[i]);
            ascending = ascending && at >= high;
            low = std::min(low, at);
            high = std::max(high, at);
        }
        return ascending ? unknown_shift : first_position_shift(low, high);
    }

    template <typename Digit>
    int split(const range_task& t, const Digit& digit) const {
        return split_alone(s.distribution, t.begin, t.size, digit);
    }

    const std::size_t* bounds() const { return s.distribution.split.bound; }
    // No bounds check: the push relies on largest_first to stay within the stack's capacity.
    void add(const range_task& t) const { s.stack[pending++] = t; }
    void done(std::size_t lines) const { platform::add_progress(s.meter, lines); }
};

}  // namespace

template <bool fold>
void sort_range(const key_layout& e, scratch& s, range_task whole) {
    std::size_t pending = 0;
    local_splitter<fold> splitter{e, s, pending};
    // An empty or one-line range ends here, and a key limit of 0 makes the range a tie at once.
    hand_on(e, splitter, whole);
    while (pending > 0) {
        const range_task t = s.stack[--pending];
        if (t.by_position) {
            // Lines that are all the same bytes need no order among them.
            if (t.depth == unknown_shift && lines_identical(e, [&t](std::size_t i) { return t.begin[i]; }, t.size)) {
                splitter.done(t.size);
            } else if (t.size <= s.small_limit) {
                sort_small_by_position(s.cached, t.begin, t.size);
                splitter.done(t.size);
            } else {
                split_step<fold>(e, splitter, t);
            }
            continue;
        }
        // small_limit is also the size the cached space was allocated for, so a larger range must
        // be split.
        if (t.size <= s.small_limit) {
            sort_small<fold>(e, s.cached, t.begin, t.size, t.depth);
            splitter.done(t.size);
            continue;
        }
        split_step<fold>(e, splitter, t);
    }
}

template void sort_range<false>(const key_layout&, scratch&, range_task);
template void sort_range<true>(const key_layout&, scratch&, range_task);

// With first = 3, "ab" is short, but "abc" is not: its key is empty. With first = 0 no line is
// short.
bool is_short(const char* line, std::size_t first) { return std::memchr(line, 0, first) != nullptr; }

// Moves the short lines of [lines, lines + count) behind the others; returns how many are not short.
std::size_t partition_short(char** lines, std::size_t count, std::size_t first) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + platform::prefetch_distance < count) prefetch(lines[i + platform::prefetch_distance]);
        // Kept lines stay in their order, short ones may not: S1 S2 K becomes K S2 S1, so the
        // caller must order them by address where ties count.
        if (!is_short(lines[i], first)) std::swap(lines[kept++], lines[i]);
    }
    return kept;
}

}  // namespace order::engine_parts
