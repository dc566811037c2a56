#include "order/cached_sort.h"

#include <algorithm>
#include <utility>

namespace order::engine_parts {

namespace {

template <bool fold>
inline std::uint64_t load_key(const char* key, std::size_t room) {
    const std::size_t n = room < 8 ? room : 8;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned byte = key_byte<fold>(key + i);
        if (byte == 0) break;
        value |= std::uint64_t{byte} << (56 - 8 * i);
    }
    return value;
}

template <bool fold>
void load_keys(const key_spec& spec, cached_key* keys, std::size_t count, std::size_t depth) {
    const std::size_t key_at = spec.key_offset + depth;
    const std::size_t room = spec.limit - depth;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + platform::prefetch_distance < count) prefetch(keys[i + platform::prefetch_distance].line + key_at);
        keys[i].key = load_key<fold>(keys[i].line + key_at, room);
    }
}

// A group tied on 8 bytes loaded at `depth` is finished if its keys ended (or reached the limit)
// within those bytes: the low byte is then 0, since no key byte before the end is 0.
inline bool tie_is_final(std::uint64_t key, std::size_t depth, std::size_t limit) {
    return (key & 0xFF) == 0 || limit - depth <= 8;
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
// every byte counts. Recursion is at most 8 deep.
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

// Puts cached keys that are all equal in the order of their lines' addresses.
void order_by_position(cached_key* keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) keys[i].key = reinterpret_cast<std::uintptr_t>(keys[i].line);
    sort_cached<false>(keys, count, 0);
}

}  // namespace

void sort_small_by_position(cached_sort_space s, char** lines, std::size_t count) {
    cached_key* keys = s.keys;
    for (std::size_t i = 0; i < count; ++i) keys[i].line = lines[i];
    order_by_position(keys, count);
    for (std::size_t i = 0; i < count; ++i) lines[i] = keys[i].line;
}

template <bool fold>
void sort_small(const key_spec& spec, cached_sort_space s, char** lines, std::size_t count, std::size_t depth) {
    cached_key* keys = s.keys;
    for (std::size_t i = 0; i < count; ++i) keys[i].line = lines[i];
    // A pending span is a run of at least two tied keys whose keys are reloaded when it is taken
    // up, so its end and depth are parked in the key fields of its first two entries and the stack
    // holds only its start. Spans are disjoint, so at most count / 2 are ever pending.
    std::size_t pending = 0;
    auto push = [&](std::size_t begin, std::size_t end, std::size_t at) {
        keys[begin].key = end;
        keys[begin + 1].key = at;
        s.spans[pending++] = static_cast<std::uint32_t>(begin);
    };
    push(0, count, depth);
    while (pending > 0) {
        const std::size_t begin = s.spans[--pending];
        cached_key* group = keys + begin;
        const std::size_t size = static_cast<std::size_t>(group[0].key) - begin;
        std::size_t at = static_cast<std::size_t>(group[1].key);
        for (;;) {
            load_keys<fold>(spec, group, size, at);
            // A whole group that ties (a long common head) moves 8 bytes on without a sort.
            const std::uint64_t first = group[0].key;
            std::size_t same = 1;
            while (same < size && group[same].key == first) ++same;
            if (same == size) {
                if (tie_is_final(first, at, spec.limit)) {
                    if (spec.order_ties) order_by_position(group, size);
                    break;
                }
                at += 8;
                continue;
            }
            sort_cached<true>(group, size, 0);
            for (std::size_t i = 0; i < size;) {
                std::size_t j = i + 1;
                while (j < size && group[j].key == group[i].key) ++j;
                if (j - i >= 2) {
                    if (!tie_is_final(group[i].key, at, spec.limit)) {
                        push(begin + i, begin + j, at + 8);
                    } else if (spec.order_ties) {
                        // A group of equal keys is final here; its lines take their input order.
                        order_by_position(group + i, j - i);
                    }
                }
                i = j;
            }
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) lines[i] = keys[i].line;
}

template void sort_small<false>(const key_spec&, cached_sort_space, char**, std::size_t, std::size_t);
template void sort_small<true>(const key_spec&, cached_sort_space, char**, std::size_t, std::size_t);

}  // namespace order::engine_parts
