#include "lines/input.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/file_replacement.h"
#include "platform/input_files.h"
#include "platform/standard_streams.h"

namespace lines {

namespace {

// Large reads go in parallel slices of at least this size: the copy out of the page cache and the
// first touch of the fresh pages both spread over the cores (measured: 1 GiB in about 0.07 s on 15
// threads against 0.8 s on one). Smaller slices balance better; 8 MiB was best.
constexpr std::uint64_t read_slice_bytes = std::uint64_t{8} << 20;
// A read too short to give every worker an 8 MiB slice is shared among them all, down to slices
// of this size: an 18 MB file went in three slices, one thread faulting in 8 MiB of fresh pages
// alone for 4-5 ms, where fifteen slices of 1.2 MB took under 1 ms.
constexpr std::uint64_t least_shared_slice_bytes = std::uint64_t{1} << 20;
// Reads below this go on the caller's thread alone: starting threads costs more.
constexpr std::uint64_t parallel_read_threshold = std::uint64_t{4} << 20;
// A stream is read on one thread, and the first touch of each fresh page (the kernel zeroing it)
// cost as much as the copy itself: 512 MiB from a pipe took 1.4 s in read() alone. The pages just
// ahead of the reads are touched by every worker at once, in pieces that grow from the first to
// the most, so that a short stream, or one that ends early, has touched little it does not use:
// each page touched is a fault, and a first piece of 256 KiB made a two-line stream's sort last
// twice as long as a two-line file's (64 faults for 4 bytes); doubling from 16 KiB reaches the
// most after a few more reads.
constexpr std::uint64_t first_stream_touch_bytes = std::uint64_t{16} << 10;
constexpr std::uint64_t stream_touch_bytes = std::uint64_t{32} << 20;
constexpr std::uint64_t page_bytes = 4096;

// Writes a byte into each page of [from, from + size), the pages spread over the workers.
void touch_pages(platform::worker_pool& workers, char* from, std::uint64_t size) {
    const std::uint64_t slice = std::uint64_t{2} << 20;
    const std::uint64_t slices = (size + slice - 1) / slice;
    platform::run_job(workers, static_cast<std::size_t>(slices), [&](std::size_t s, unsigned) {
        const std::uint64_t begin = s * slice;
        const std::uint64_t end = std::min(size, begin + slice);
        for (std::uint64_t at = begin; at < end; at += page_bytes) from[at] = 0;
    });
}

// The slice size for a read of `want` bytes into a block of `block_bytes` by `workers` workers: a
// whole block is read in at most most_text_ranges slices, and a short read in one per worker.
std::uint64_t slice_for(std::uint64_t want, std::uint64_t block_bytes, unsigned workers) {
    std::uint64_t slice = std::max(read_slice_bytes, (block_bytes + most_text_ranges - 1) / most_text_ranges);
    const std::uint64_t shared = std::max(least_shared_slice_bytes, (want + workers - 1) / workers);
    slice = std::min(slice, shared);
    return std::min(slice, std::max<std::uint64_t>(want, 1));
}

// Lets go of the shared lock as soon as the input has been read to its end, whichever way it was
// read: the output may be this very file, locked exclusively through a descriptor of its own, and
// would wait on this one forever. False when it could not be let go. An input kept locked keeps it.
bool unlock_once_read(input& in) {
    if (in.keep_lock) return true;
    if (in.locked && in.ended) in.locked = !platform::unlock(in.file);
    if (in.locked && in.ended) in.error = platform::last_error_number();
    return !in.locked || !in.ended;
}

// Free slots of the range list, at least one: a full list folds its last two ranges.
unsigned free_range_slots(line_store& store) {
    if (store.range_count == range_capacity) {
        text_range& before = store.ranges[store.range_count - 2];
        const text_range& last = store.ranges[store.range_count - 1];
        before.end = last.end;
        before.line_ends += last.line_ends;
        before.has_nul = before.has_nul || last.has_nul;
        --store.range_count;
    }
    return range_capacity - store.range_count;
}

// How a read or count of `size` bytes is cut up: into slices (see slice_for), as many as the
// range list has free slots for, each slot taking as many whole slices as it must.
struct slot_plan {
    std::uint64_t slots;
    std::uint64_t bytes;  // of each slot but the last
};

slot_plan plan_slots(line_store& store, std::uint64_t size) {
    const std::uint64_t slice = slice_for(size, store.buffer_bytes, platform::worker_count(*store.workers));
    const std::uint64_t count = (size + slice - 1) / slice;
    const unsigned free_slots = free_range_slots(store);
    const std::uint64_t per_slot = (count + free_slots - 1) / free_slots;
    return slot_plan{(count + per_slot - 1) / per_slot, per_slot * slice};
}

// The text read in [from, from + size), counted in slices with all workers, added as ranges.
void count_slices(line_store& store, std::uint64_t from, std::uint64_t size) {
    if (size == 0) return;
    const slot_plan plan = plan_slots(store, size);
    // Counted in place in the free part of the list, then added in order.
    text_range* const counted = store.ranges + store.range_count;
    platform::run_job(
        *store.workers, static_cast<std::size_t>(plan.slots),
        [&](std::size_t k, unsigned) {
            text_range& range = counted[k];
            range = text_range{};
            range.begin = from + k * plan.bytes;
            range.end = std::min(from + size, range.begin + plan.bytes);
            count_range(store.format, store.text_buffer, range);
        },
        size < parallel_read_threshold ? 1 : 0);
    for (std::uint64_t k = 0; k < plan.slots; ++k) add_range(store, counted[k]);
}

}  // namespace

open_result adopt_standard_input(input* opened) {
    const platform::file in{0};
    if (platform::is_placeholder(in)) {
        opened->error = EBADF;
        return open_result::open_failed;
    }
    *opened = input{};
    opened->file = in;
    platform::widen_pipe(in);
    return open_result::ok;
}

open_result open_input(const char* name, input* opened, bool lock) {
    platform::input_kind kind = platform::input_kind::stream;
    if (!platform::open_any_input(name, &opened->file, &kind)) {
        opened->error = platform::last_error_number();
        return open_result::open_failed;
    }
    if (kind == platform::input_kind::regular) {
        // A run that is replacing this file in place (and holds the exclusive lock) is waited for.
        // A file system without locks is read unlocked.
        opened->locked = lock && platform::lock_shared(opened->file);
        if (!platform::query_size(opened->file, &opened->size)) {
            const int error = platform::last_error_number();
            close_input(*opened);
            opened->error = error;
            return open_result::size_failed;
        }
        // A size of 0 says nothing about a file whose content the kernel makes as it is read.
        opened->sized = opened->size > 0;
    }
    return open_result::ok;
}

bool read_text(input& in, line_store& store, std::uint64_t want, std::uint64_t* got) {
    platform::stop_read_ahead(in.ahead);
    *got = 0;
    if (in.ended || want == 0) return true;
    const std::uint64_t from = store.held;
    char* const into = store.text_buffer + from;
    if (!in.sized) {
        // Counted read by read: a slow pipe may take minutes to fill one chunk.
        bool read = true;
        std::uint64_t touched = 0;
        std::uint64_t next_piece = first_stream_touch_bytes;
        while (*got < want) {
            if (*got + page_bytes > touched && touched < want) {
                const std::uint64_t piece = std::min(next_piece, want - touched);
                next_piece = std::min(2 * next_piece, stream_touch_bytes);
                touch_pages(*store.workers, into + touched, piece);
                touched += piece;
            }
            std::uint64_t n = 0;
            read = platform::read_some(in.file, into + *got, std::min(want, touched) - *got, &n);
            if (!read || n == 0) break;
            *got += n;
            platform::add_progress(in.meter, n);
        }
        if (!read) {
            in.error = platform::last_error_number();
            return false;
        }
        in.offset += *got;
        in.ended = *got < want;
        count_slices(store, from, *got);
        return unlock_once_read(in);
    }
    const std::uint64_t asked = std::min(want, in.size - in.offset);
    if (asked == 0) {
        in.ended = true;
        return unlock_once_read(in);
    }
    // Each slot is read and counted by one worker into a range of its own.
    const slot_plan plan = plan_slots(store, asked);
    const std::uint64_t slots = plan.slots;
    const std::uint64_t slot_bytes = plan.bytes;
    text_range* const counted = store.ranges + store.range_count;
    std::atomic<bool> failed{false};
    std::atomic<int> read_error{0};
    // The first slice that came back short ends the content.
    std::atomic<std::uint64_t> delivered_end{asked};
    platform::run_job(
        *store.workers, static_cast<std::size_t>(slots),
        [&](std::size_t k, unsigned) {
            text_range& range = counted[k];
            range = text_range{};
            const std::uint64_t begin = k * slot_bytes;
            const std::uint64_t end = std::min(asked, begin + slot_bytes);
            range.begin = from + begin;
            range.end = from + end;
            if (failed.load(std::memory_order_relaxed)) return;
            std::uint64_t read = 0;
            if (!platform::read_at(in.file, into + begin, end - begin, in.offset + begin, &read)) {
                read_error.store(platform::last_error_number());
                failed.store(true);
                return;
            }
            if (read < end - begin) {
                range.end = range.begin + read;
                std::uint64_t seen = delivered_end.load();
                while (begin + read < seen && !delivered_end.compare_exchange_weak(seen, begin + read)) {
                }
            }
            count_range(store.format, store.text_buffer, range);
            platform::add_progress(in.meter, read);
        },
        asked < parallel_read_threshold ? 1 : 0);
    if (failed.load()) {
        in.error = read_error.load();
        return false;
    }
    *got = delivered_end.load();
    in.offset += *got;
    in.ended = *got < asked || in.offset == in.size;
    // Ranges from the content's end on hold nothing that counts.
    for (std::uint64_t k = 0; k < slots && counted[k].begin < from + *got; ++k) {
        text_range range = counted[k];
        if (range.end > from + *got) {
            range.end = from + *got;
            count_range(store.format, store.text_buffer, range);
        }
        add_range(store, range);
    }
    return unlock_once_read(in);
}

void read_ahead(input& in, std::uint64_t bytes) {
    if (!in.sized || in.ended || in.offset >= in.size) return;
    platform::start_read_ahead(in.ahead, in.file, in.offset, std::min(bytes, in.size - in.offset));
}

bool pass_to(input& in, std::uint64_t offset) {
    if (!in.sized || in.ended) return true;
    in.offset = std::max(in.offset, std::min(offset, in.size));
    in.ended = in.offset == in.size;
    return unlock_once_read(in);
}

void read_again_from(input& in, std::uint64_t offset) {
    if (!in.sized || offset >= in.offset) return;
    in.offset = offset;
    in.ended = false;
}

void close_input(input& in) {
    platform::stop_read_ahead(in.ahead);
    // The lock goes with the input's open file, which is its own.
    platform::close_file(in.file);
    in = input{};
}

}  // namespace lines
