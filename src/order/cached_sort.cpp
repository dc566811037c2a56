#include "order/cached_sort.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace order::engine_parts {

namespace {

template <bool fold>
void load_keys(const key_layout& layout, cached_key* keys, std::size_t count, std::size_t depth) {
    const std::size_t key_at = layout.key_offset + depth;
    const std::size_t room = layout.limit - depth;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + platform::prefetch_distance < count) prefetch(keys[i + platform::prefetch_distance].line + key_at);
        keys[i].key = key_word<fold>(keys[i].line + key_at, room);
    }
}

// Loads the keys of a group whose keys share a head with `reference` from `depth` on, `head`
// bytes long by a sample's guess, from depth + head on, in the same pass that checks the guess:
// each line is read once, where finding the head and then loading from it read it twice. Returns
// the head every key shares with the reference up to `head`: the guess when it holds, the keys
// then loaded; where it falls short the keys are not all loaded, and the return is the common
// head as far as it was measured (at most the group's true common head, never more).
template <bool fold>
std::size_t load_keys_past_head(const key_layout& layout, cached_key* keys, std::size_t count, std::size_t depth,
                                const char* reference, std::size_t head) {
    const std::size_t key_at = layout.key_offset + depth;
    const std::size_t room = layout.limit - depth;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + platform::prefetch_distance < count) prefetch(keys[i + platform::prefetch_distance].line + key_at);
        const char* key = keys[i].line + key_at;
        const std::size_t shared = common_prefix<fold>(reference, key, head);
        // A key that parts from the reference before the head may end there: it is read no further.
        if (shared < head) return shared;
        keys[i].key = key_word<fold>(key + head, room - head);
    }
    return head;
}

// A group tied on 8 bytes loaded at `depth` is finished if its keys ended (or reached the limit)
// within those bytes: the low byte is then 0, since no key byte before the end is 0.
inline bool tie_is_final(std::uint64_t key, std::size_t depth, std::size_t limit) {
    return (key & 0xFF) == 0 || limit - depth <= 8;
}

// ---- Keys relative to a reference line ----
//
// A group whose keys share long stretches with each other (runs of one byte of every length)
// would take a reload per 8 bytes of what they share. Instead each key is cached as its
// relative digit against one reference key of the group (where it parts from it, see
// relative_digit) in the first byte and the 7 key bytes from that point on. Comparing the numbers
// compares the keys; equal numbers mean keys equal up to where + 7 bytes, reloaded from there.
// Each key moves past all it shares with the reference, up to the reach, in one pass.

// Key bytes a relative key caches from the point where it parts from the reference.
constexpr std::size_t relative_bytes = 7;

// Whether key `a` sorts before key `b`, both read from the same depth, at most `room` bytes.
template <bool fold>
bool key_before(const char* a, const char* b, std::size_t room) {
    const std::size_t same = common_prefix<fold>(a, b, room);
    return same < room && key_byte<fold>(a + same) < key_byte<fold>(b + same);
}

// The middle of the first, the middle and the last key of the group: a reference that parts
// the group near its middle more often than any one line would.
template <bool fold>
const char* pick_reference(const cached_key* keys, std::size_t count, std::size_t key_at, std::size_t room) {
    const char* a = keys[0].line + key_at;
    const char* b = keys[count / 2].line + key_at;
    const char* c = keys[count - 1].line + key_at;
    if (key_before<fold>(b, a, room)) std::swap(a, b);
    if (key_before<fold>(c, b, room)) {
        b = key_before<fold>(c, a, room) ? a : c;
    }
    return b;
}

// Loads the relative keys of a group at `depth` against a reference picked from it; returns the
// bytes on which the middle keys agree with the reference (see relative_digit).
template <bool fold>
std::size_t load_relative_keys(const key_layout& layout, cached_key* keys, std::size_t count, std::size_t depth) {
    const std::size_t key_at = layout.key_offset + depth;
    const std::size_t room = layout.limit - depth;
    const std::size_t reach = std::min(room, relative_reach);
    const char* reference = pick_reference<fold>(keys, count, key_at, room);
    const relative_digit<fold> digit{key_at, reference, reach};
    // Where the reference ends within the reach, keys agreeing with it end too: their bytes
    // from there read as 0 and make them a tie.
    const std::size_t middle = common_prefix<fold>(reference, reference, reach);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + platform::prefetch_distance < count) prefetch(keys[i + platform::prefetch_distance].line + key_at);
        const unsigned first = digit(keys[i].line);
        const std::size_t where = relative_digit_depth(first, middle);
        const std::uint64_t bytes = where < room ? key_word<fold>(keys[i].line + key_at + where, room - where) : 0;
        keys[i].key = (std::uint64_t{first} << 56) | (bytes >> 8);
    }
    return middle;
}

inline void insertion_sort(cached_key* keys, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        const cached_key moving = keys[i];
        std::size_t j = i;
        while (j > 0 && keys[j - 1].key > moving.key) {
            keys[j] = keys[j - 1];
            --j;
        }
        keys[j] = moving;
    }
}

// Sorts cached keys that agree on their bytes before `byte` (0 = most significant), by byte with
// an in-place distribution while groups are large, by insertion once they are small. For key
// bytes (zero_ends) a byte 0 means the key ended there, so that bucket is finished; for addresses
// and relative keys every byte counts. Recursion is at most 8 deep.
template <bool zero_ends>
void sort_cached(cached_key* keys, std::size_t count, unsigned byte) {
    while (count > cached_insertion_limit) {
        const unsigned shift = 56 - 8 * byte;
        auto digit_of = [shift](const cached_key& k) { return static_cast<unsigned>((k.key >> shift) & 0xFF); };
        // Keys mostly use a narrow band of byte values (digits, letters): bookkeeping walks only
        // the band [low, high] that occurs, not all 256 buckets.
        std::size_t size[256] = {};
        unsigned low = 255;
        unsigned high = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned digit = digit_of(keys[i]);
            ++size[digit];
            low = std::min(low, digit);
            high = std::max(high, digit);
        }
        if (low == high) {
            // One bucket holds all: nothing to move at this byte.
            if ((zero_ends && low == 0) || byte == 7) return;
            ++byte;
            continue;
        }
        std::size_t next[256];
        std::size_t end[256];
        std::size_t at = 0;
        for (unsigned b = low; b <= high; ++b) {
            next[b] = at;
            at += size[b];
            end[b] = at;
        }
        for (unsigned b = low; b <= high; ++b) {
            while (next[b] < end[b]) {
                cached_key moving = keys[next[b]];
                unsigned digit = digit_of(moving);
                while (digit != b) {
                    // Each bucket fills front to back; fetching its next cache lines early keeps
                    // the swaps of a group larger than the cache from waiting on each one.
                    prefetch(&keys[next[digit] + key_slack]);
                    std::swap(moving, keys[next[digit]++]);
                    digit = digit_of(moving);
                }
                keys[next[b]++] = moving;
            }
        }
        if (byte == 7) return;
        for (unsigned b = zero_ends ? std::max(low, 1u) : low; b <= high; ++b) {
            if (size[b] >= 2) sort_cached<zero_ends>(keys + end[b] - size[b], size[b], byte + 1);
        }
        return;
    }
    insertion_sort(keys, count);
}

// Groups below this are sorted without looking for a majority key: the vote would cost more than
// it could save.
constexpr std::size_t majority_check_above = 256;

// Which of the two areas the items' own storage is, so that the first pass never writes over
// items it has yet to read.
enum class items_in { elsewhere, into, buffer };

// Sorts the lines of `count` items by address into `into`, with room for `count` pointers more at
// `buffer`: least-significant digit first, a pass per 8 bits of the addresses' span, after one
// pass that counts every digit at once. `line_of(i)` gives item i's line; `storage` says where
// the items themselves lie. No text is read, and lines already in order cost a look and a copy.
template <typename LineOf>
void order_lines_by_address(LineOf line_of, std::size_t count, char** into, char** buffer, items_in storage) {
    constexpr unsigned digit_bits = 8;
    constexpr std::size_t digits = std::size_t{1} << digit_bits;
    constexpr unsigned most_passes = (64 + digit_bits - 1) / digit_bits;
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    bool ascending = true;
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = reinterpret_cast<std::uintptr_t>(line_of(i));
        ascending = ascending && at >= high;
        low = std::min(low, at);
        high = std::max(high, at);
    }
    const std::uintptr_t span = high - low;
    const unsigned width = span == 0 ? 0 : 64u - static_cast<unsigned>(__builtin_clzll(span));
    const unsigned passes = ascending || count <= cached_insertion_limit ? 0 : (width + digit_bits - 1) / digit_bits;
    // The passes alternate between the areas so that the last lands in `into`. A first pass that
    // would write over the items reads a copy of them instead.
    char** first_target = passes % 2 == 1 ? into : buffer;
    const bool copy_first = passes == 0 || (first_target == into && storage == items_in::into) ||
                            (first_target == buffer && storage == items_in::buffer);
    char** from = nullptr;
    if (copy_first) {
        from = first_target == into ? buffer : into;
        if (passes == 0) from = into;
        for (std::size_t i = 0; i < count; ++i) from[i] = line_of(i);
    }
    if (passes == 0) {
        if (ascending) return;
        for (std::size_t i = 1; i < count; ++i) {
            char* const moving = into[i];
            std::size_t j = i;
            for (; j > 0 && into[j - 1] > moving; --j) into[j] = into[j - 1];
            into[j] = moving;
        }
        return;
    }
    std::uint32_t counts[most_passes][digits] = {};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(line_of(i)) - low;
        for (unsigned p = 0; p < passes; ++p) ++counts[p][(offset >> (p * digit_bits)) & (digits - 1)];
    }
    for (unsigned p = 0; p < passes; ++p) {
        std::uint32_t next = 0;
        for (std::size_t d = 0; d < digits; ++d) {
            const std::uint32_t n = counts[p][d];
            counts[p][d] = next;
            next += n;
        }
    }
    char** to = first_target;
    for (unsigned p = 0; p < passes; ++p) {
        const unsigned shift = p * digit_bits;
        for (std::size_t i = 0; i < count; ++i) {
            char* const line = p == 0 && from == nullptr ? line_of(i) : from[i];
            to[counts[p][((reinterpret_cast<std::uintptr_t>(line) - low) >> shift) & (digits - 1)]++] = line;
        }
        from = to;
        to = to == into ? buffer : into;
    }
}

// Puts cached keys that are all equal in the order of their lines' addresses. `spare` is room for
// `count` pointers (the table slots the keys came from, idle while they are sorted), the keys'
// own storage the second area; the lines end in `spare` and go back into the keys.
void order_by_position(cached_key* keys, std::size_t count, char** spare) {
    order_lines_by_address([keys](std::size_t i) { return keys[i].line; }, count, spare, reinterpret_cast<char**>(keys),
                           items_in::buffer);
    for (std::size_t i = 0; i < count; ++i) keys[i] = cached_key{0, spare[i]};
}

// A key that most of a group shares, found by a vote of a few keys spread over it; false when no
// key wins a majority of the votes.
bool find_majority_key(const cached_key* keys, std::size_t count, std::uint64_t* winner) {
    constexpr std::size_t votes = 7;
    if (count < majority_check_above) return false;
    std::uint64_t seen[votes];
    for (std::size_t v = 0; v < votes; ++v) seen[v] = keys[(count - 1) / (votes - 1) * v].key;
    std::sort(seen, seen + votes);
    // A value held by more than half the votes stands in the middle.
    const std::uint64_t middle = seen[votes / 2];
    const auto held = static_cast<std::size_t>(std::count(seen, seen + votes, middle));
    if (held <= votes / 2) return false;
    *winner = middle;
    return true;
}

// Splits keys into those below `pivot`, equal to it and above it, in one pass; returns where
// the equal ones begin and end.
std::pair<std::size_t, std::size_t> partition_around(cached_key* keys, std::size_t count, std::uint64_t pivot) {
    std::size_t below = 0;
    std::size_t at = 0;
    std::size_t above = count;
    while (at < above) {
        if (keys[at].key < pivot) {
            std::swap(keys[below++], keys[at++]);
        } else if (keys[at].key > pivot) {
            std::swap(keys[at], keys[--above]);
        } else {
            ++at;
        }
    }
    return {below, above};
}

}  // namespace

void sort_small_by_position(cached_sort_space s, char** lines, std::size_t count) {
    char** const buffer = reinterpret_cast<char**>(s.keys);
    order_lines_by_address([lines](std::size_t i) { return lines[i]; }, count, lines, buffer, items_in::into);
}

template <bool fold>
void sort_small(const key_layout& layout, cached_sort_space s, char** lines, std::size_t count, std::size_t depth) {
    cached_key* keys = s.keys;
    for (std::size_t i = 0; i < count; ++i) keys[i].line = lines[i];
    // A pending span is a run of at least two tied keys whose keys are reloaded when it is taken
    // up, so its end and depth are parked in the key fields of its first two entries and the stack
    // holds only its start. Spans are disjoint, so at most count / 2 are ever pending. The depth's
    // top bit says whether the span is reloaded relative to a reference (see load_relative_keys).
    constexpr std::uint64_t relative_span = std::uint64_t{1} << 63;
    std::size_t pending = 0;
    auto push = [&](std::size_t begin, std::size_t end, std::size_t at, bool relative) {
        keys[begin].key = end;
        keys[begin + 1].key = at | (relative ? relative_span : 0);
        s.spans[pending++] = static_cast<std::uint32_t>(begin);
    };
    // Lines whose keys are all equal take their input order.
    auto settle_tie = [&](std::size_t begin, std::size_t end) {
        if (layout.order_ties &&
            !lines_identical(layout, [&](std::size_t i) { return keys[begin + i].line; }, end - begin)) {
            order_by_position(keys + begin, end - begin, lines + begin);
        }
    };
    // A run of keys equal on the bytes cached at `at` is reloaded from `next` on (relative to a
    // reference or not), unless its keys have ended (or reached the limit) within them.
    auto settle_equal_run = [&](std::size_t begin, std::size_t end, std::uint64_t key, std::size_t next,
                                bool relative = false) {
        if (end - begin < 2) return;
        if ((key & 0xFF) == 0 || next >= layout.limit) {
            settle_tie(begin, end);
        } else {
            push(begin, end, next, relative);
        }
    };
    // Sorts [begin, end), whose keys agree on their first `common` bytes, and settles its runs.
    auto sort_part = [&](std::size_t begin, std::size_t end, unsigned common, std::size_t next) {
        if (end - begin >= 2) sort_cached<true>(keys + begin, end - begin, common);
        for (std::size_t i = begin; i < end;) {
            std::size_t j = i + 1;
            while (j < end && keys[j].key == keys[i].key) ++j;
            settle_equal_run(i, j, keys[i].key, next);
            i = j;
        }
    };
    push(0, count, depth, false);
    while (pending > 0) {
        const std::size_t begin = s.spans[--pending];
        cached_key* group = keys + begin;
        const std::size_t size = static_cast<std::size_t>(group[0].key) - begin;
        const bool relative = (group[1].key & relative_span) != 0;
        std::size_t at = static_cast<std::size_t>(group[1].key & ~relative_span);
        if (relative) {
            const std::size_t middle = load_relative_keys<fold>(layout, group, size, at);
            const std::uint64_t first = group[0].key;
            std::uint64_t differ = 0;
            for (std::size_t i = 1; i < size; ++i) differ |= group[i].key ^ first;
            if (differ == 0 && size == count && (first & 0xFF) == 0) {
                // The whole range ties, its lines still in the table as they came (no pass has
                // moved them): put in order there, as below.
                if (layout.order_ties &&
                    !lines_identical(layout, [group](std::size_t i) { return group[i].line; }, size)) {
                    sort_small_by_position(s, lines, count);
                }
                return;
            }
            // The top byte holds the side and part of where the key parts: no zero byte there
            // marks an end, so only the order of the numbers counts.
            const auto common = differ == 0 ? 7u : static_cast<unsigned>(__builtin_clzll(differ) / 8);
            if (size >= 2 && differ != 0) sort_cached<false>(group, size, common);
            for (std::size_t i = begin; i < begin + size;) {
                std::size_t j = i + 1;
                while (j < begin + size && keys[j].key == keys[i].key) ++j;
                const auto digit = static_cast<unsigned>(keys[i].key >> 56);
                settle_equal_run(i, j, keys[i].key, at + relative_digit_depth(digit, middle) + relative_bytes);
                i = j;
            }
            continue;
        }
        bool keys_loaded = false;
        for (;;) {
            if (!keys_loaded) load_keys<fold>(layout, group, size, at);
            keys_loaded = false;
            // Bytes on which every key agrees need no pass of their own: the sort starts where
            // the keys first differ, and a group that agrees on all 8 moves on without one.
            const std::uint64_t first = group[0].key;
            std::uint64_t differ = 0;
            for (std::size_t i = 1; i < size; ++i) differ |= group[i].key ^ first;
            if (differ == 0) {
                if (tie_is_final(first, at, layout.limit)) {
                    const bool identical =
                        lines_identical(layout, [group](std::size_t i) { return group[i].line; }, size);
                    if (layout.order_ties && !identical && size == count) {
                        // The whole range ties: its lines stand in the table as they came, so
                        // they are put in order there, without a round trip through the keys.
                        sort_small_by_position(s, lines, count);
                        return;
                    }
                    if (layout.order_ties && !identical) order_by_position(group, size, lines + begin);
                    break;
                }
                // The whole group shares a head of at least 8 bytes: one pass along the lines
                // finds how long it is, where reloading 8 bytes at a time would take a pass per
                // 8 bytes of it. Where a sample shows how long, that pass loads the keys past it
                // as well.
                const std::size_t key_at = layout.key_offset + at;
                const char* reference = group[0].line + key_at;
                std::size_t common = layout.limit - at;
                for (std::size_t j = 1; j < prefix_sample_size && common > 8; ++j) {
                    common = common_prefix<fold>(reference, group[(size - 1) / (prefix_sample_size - 1) * j].line + key_at,
                                                 common);
                }
                if (common > 8) {
                    const std::size_t guess = common;
                    common = load_keys_past_head<fold>(layout, group, size, at, reference, guess);
                    if (common == guess) {
                        at += guess;
                        keys_loaded = true;
                        continue;
                    }
                } else {
                    common = layout.limit - at;
                }
                for (std::size_t i = 1; i < size && common > 8; ++i) {
                    if (i + platform::prefetch_distance < size) prefetch(group[i + platform::prefetch_distance].line + key_at);
                    common = common_prefix<fold>(reference, group[i].line + key_at, common);
                }
                at += std::max<std::size_t>(common, 8);
                continue;
            }
            const auto common = static_cast<unsigned>(__builtin_clzll(differ) / 8);
            const std::size_t next = at + 8;
            // Most lines sharing one long head while the others end or turn off on the way
            // (a staircase of heads) would otherwise ride through every byte pass of the others:
            // they are set apart in one pass and reloaded further on, relative to one of them, so
            // that each moves past all it shares with the others in one more pass.
            std::uint64_t pivot = 0;
            if (find_majority_key(group, size, &pivot)) {
                const auto [low, high] = partition_around(group, size, pivot);
                sort_part(begin, begin + low, common, next);
                settle_equal_run(begin + low, begin + high, pivot, next, true);
                sort_part(begin + high, begin + size, common, next);
            } else {
                sort_part(begin, begin + size, common, next);
            }
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) lines[i] = keys[i].line;
}

template void sort_small<false>(const key_layout&, cached_sort_space, char**, std::size_t, std::size_t);
template void sort_small<true>(const key_layout&, cached_sort_space, char**, std::size_t, std::size_t);

}  // namespace order::engine_parts
