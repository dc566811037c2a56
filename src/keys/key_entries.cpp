#include "keys/key_entries.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "order/sort_engine.h"
#include "platform/growing_blocks.h"
#include "platform/hardware.h"
#include "platform/platform.h"

namespace keys {

namespace {

// A key's entry: the address of its line, then the key, then its NUL. The engine sees the key.
constexpr std::size_t line_pointer_bytes = sizeof(char*);

// One entry: the line's address, its key, a NUL. The entry's offset in the buffer goes into
// *offset.
bool append_entry(key_buffer& b, const lines::line_store& store, char* line, std::uint64_t* offset, key_maker make,
                  const void* context) {
    if (!reserve(b, line_pointer_bytes + 64)) return false;
    *offset = b.used;
    std::memcpy(b.bytes + b.used, &line, line_pointer_bytes);
    b.used += line_pointer_bytes;
    const std::size_t length = static_cast<std::size_t>(lines::line_length(store, line));
    if (!append_key(b, line, length, make, context) || !reserve(b, 1)) return false;
    b.bytes[b.used++] = '\0';
    return true;
}

// A unit's buffer at the size its lines' keys are expected to take.
bool size_unit_buffer(key_buffer& b, const lines::line_store& store, char* const* lines, std::uint64_t first,
                      std::uint64_t last, double key_bytes_per_text_byte) {
    if (key_bytes_per_text_byte <= 0 || last <= first) return true;
    const char* begin = lines[first];
    const char* end = lines[last - 1] + lines::line_length(store, lines[last - 1]);
    const double keys = key_bytes_per_text_byte * static_cast<double>(end - begin);
    const double entries = static_cast<double>((last - first) * entry_overhead);
    return reserve(b, static_cast<std::size_t>((keys + entries) * key_buffer_margin));
}

char* line_of(const char* key) {
    char* line = nullptr;
    std::memcpy(&line, key - line_pointer_bytes, line_pointer_bytes);
    return line;
}

}  // namespace

bool reserve(key_buffer& b, std::size_t more) {
    if (b.capacity - b.used >= more) return true;
    // A first buffer of only what is asked (at least a page): the keys of a few lines in 64 KiB
    // took the heap's growth and its trim back, each a system call, for a few bytes.
    std::size_t capacity = b.capacity == 0 ? std::max(more, std::size_t{4096}) : b.capacity;
    while (capacity - b.used < more) capacity *= 2;
    void* grown = nullptr;
    if (b.in_block) {
        grown = platform::grow_block(b.bytes, b.capacity, capacity);
    } else if (capacity >= platform::huge_page_threshold) {
        grown = platform::allocate_block(capacity);
        if (grown == nullptr) return false;
        if (b.used > 0) std::memcpy(grown, b.bytes, b.used);
        std::free(b.bytes);
        b.in_block = true;
    } else {
        grown = std::realloc(b.bytes, capacity);
    }
    if (grown == nullptr) return false;
    b.bytes = static_cast<char*>(grown);
    b.capacity = capacity;
    return true;
}

void release_key_buffer(key_buffer& b) {
    if (b.in_block) {
        platform::free_block(b.bytes, b.capacity);
    } else {
        std::free(b.bytes);
    }
    b = key_buffer{};
}

bool append_key(key_buffer& b, const char* line, std::size_t length, key_maker make, const void* context) {
    for (;;) {
        const std::size_t room = b.capacity - b.used;
        const std::size_t need = make(context, line, length, b.bytes + b.used, room);
        if (need <= room) {
            b.used += need;
            return true;
        }
        if (!reserve(b, need)) return false;
    }
}

bool sort_by_keys(const lines::line_store& store, char** lines, std::uint64_t count, key_maker make,
                  const void* context, double key_bytes_per_text_byte, const order::engine_limits& limits, platform::step_progress* meter,
                  unsigned char* first_of_run) {
    if (count == 0) return true;
    platform::worker_pool& workers = *store.workers;
    const std::uint64_t unit_lines = key_unit_lines(count, platform::worker_count(workers));
    const std::uint64_t units = (count + unit_lines - 1) / unit_lines;
    auto* buffers = static_cast<key_buffer*>(std::calloc(static_cast<std::size_t>(units), sizeof(key_buffer)));
    auto* offsets = static_cast<std::uint64_t*>(std::malloc(static_cast<std::size_t>(count) * sizeof(std::uint64_t)));
    bool ok = buffers != nullptr && offsets != nullptr;
    char** const keys_table = reinterpret_cast<char**>(offsets);
    if (ok) {
        std::atomic<bool> failed{false};
        platform::run_job(workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
            const std::uint64_t first = unit * unit_lines;
            const std::uint64_t last = first + unit_lines < count ? first + unit_lines : count;
            key_buffer& buffer = buffers[unit];
            if (!size_unit_buffer(buffer, store, lines, first, last, key_bytes_per_text_byte)) failed.store(true);
            for (std::uint64_t k = first; k < last && !failed.load(std::memory_order_relaxed); ++k) {
                if (!append_entry(buffer, store, lines[k], &offsets[k], make, context)) failed.store(true);
            }
            if (failed.load(std::memory_order_relaxed)) return;
            // The unit's buffer has its final place: its offsets become the keys' addresses, in
            // the table the engine sorts.
            for (std::uint64_t k = first; k < last; ++k) {
                keys_table[k] = buffer.bytes + offsets[k] + line_pointer_bytes;
            }
        });
        ok = !failed.load();
    }
    if (ok) {
        order::sort_lines(keys_table, count, 0, workers, false, limits, meter);
        platform::run_job(workers, static_cast<std::size_t>(units), [&](std::size_t unit, unsigned) {
            const std::uint64_t first = unit * unit_lines;
            const std::uint64_t last = first + unit_lines < count ? first + unit_lines : count;
            for (std::uint64_t k = first; k < last; ++k) {
                // Sorted entries lie all over their buffers: ask for one a few ahead, so that the
                // misses overlap.
                if (k + platform::prefetch_distance < last) __builtin_prefetch(keys_table[k + platform::prefetch_distance]);
                lines[k] = line_of(keys_table[k]);
                first_of_run[k] = k == 0 || std::strcmp(keys_table[k - 1], keys_table[k]) != 0;
            }
        });
    }
    if (buffers != nullptr) {
        for (std::uint64_t u = 0; u < units; ++u) release_key_buffer(buffers[u]);
    }
    std::free(buffers);
    std::free(offsets);
    return ok;
}

}  // namespace keys
