#include "pipeline/check_input.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace pipeline {

namespace {

// A thread's buffer to begin with: reads of this size cost little beside the copy out of the page
// cache, the buffer stays in the core's cache while its lines are compared, and the helpers'
// buffers are few pages to fault in and give back (256 KiB took a millisecond longer on 15
// threads). It grows only where the line before and the line being read do not fit in it together.
constexpr std::size_t first_buffer_bytes = std::size_t{64} << 10;
// A regular file's head of this size is checked on one thread before any other is woken:
// starting and stopping the helpers costs about as long as checking it (a millisecond), and a
// disorder within it is told without them. The rest goes on the helpers where it is this long
// at least.
constexpr std::uint64_t head_bytes = std::uint64_t{4} << 20;
constexpr std::uint64_t least_parallel_bytes = std::uint64_t{4} << 20;
// The ranges a larger file is cut into lie between these sizes.
constexpr std::uint64_t least_range_bytes = std::uint64_t{1} << 20;
constexpr std::uint64_t most_range_bytes = std::uint64_t{8} << 20;
// Reading back from a range's start for the line end before it goes in steps from the first size,
// each twice the one before up to the most: most lines end within the first.
constexpr std::size_t first_back_step_bytes = std::size_t{4} << 10;
constexpr std::size_t most_back_step_bytes = std::size_t{64} << 10;
// A range's first read asks for this much, each next one twice as much up to the buffer's room:
// a disorder near a range's start is found after touching little of its buffer.
constexpr std::size_t first_read_bytes = std::size_t{16} << 10;
// Each key's buffer to begin with; a longer key grows it.
constexpr std::size_t first_key_bytes = 256;
constexpr std::uint64_t no_end = UINT64_MAX;
constexpr std::size_t none_settled = SIZE_MAX;

// What every range's thread shares: the input, the rule, and the earliest range that has come to
// an outcome other than in order, which every range after it stops for.
struct shared_check {
    const neighbour_rule& rule;
    char end;
    platform::file file;
    bool at_offsets;  // a regular file, read at offsets; else a stream, read in sequence
    std::atomic<std::size_t> settled{none_settled};
};

// One range: the lines that start in [start, end). A range after the first begins its reading at
// the line before its own, which its first line is compared with. Each on a cache line of its
// own, written by its thread alone.
struct alignas(64) range_check {
    std::uint64_t start = 0;
    std::uint64_t end = no_end;
    check_result result = check_result::in_order;
    std::uint64_t lines = 0;  // of its own, read (the one out of order included)
    char* buffer = nullptr;   // disorder: a copy of the line out of order
    std::size_t line_at = 0;  // found: where it lay in the reader's buffer
    std::size_t length = 0;
    int error = 0;
};

struct key_space {
    char* bytes = nullptr;
    std::size_t capacity = 0;
};

// A thread's buffer and the keys of its last two lines, kept from one range to its next. The
// buffer starts as the thread's share of one block that all the readers share, and becomes a
// block of its own once a longer line grows it.
struct line_reader {
    char* bytes = nullptr;
    std::size_t capacity = 0;
    bool owns_bytes = false;
    std::size_t held = 0;
    std::uint64_t offset = 0;  // of bytes[0] in the input
    bool ended = false;
    std::size_t next_read = 0;  // the most the next read asks for
    key_space keys[2];
};

// The line's key into `space`, grown as the key maker asks; false for lack of memory.
bool make_key(const neighbour_rule& rule, const char* line, std::size_t length, key_space& space,
              std::size_t* key_length) {
    for (;;) {
        const std::size_t want = rule.key(rule.context, line, length, space.bytes, space.capacity);
        if (want <= space.capacity) {
            *key_length = want;
            return true;
        }
        const std::size_t grown = std::max(want, 2 * space.capacity);
        char* bytes = static_cast<char*>(std::realloc(space.bytes, grown));
        if (bytes == nullptr) return false;
        space = key_space{bytes, grown};
    }
}

// Reads on after the bytes held, those before `keep_from` let go (the rest moved to the front),
// the buffer doubled where what is kept fills it.
check_result read_more(const shared_check& shared, line_reader& reader, std::size_t keep_from, int* error) {
    if (keep_from > 0) {
        std::memmove(reader.bytes, reader.bytes + keep_from, reader.held - keep_from);
        reader.held -= keep_from;
        reader.offset += keep_from;
    }
    if (reader.held == reader.capacity) {
        if (reader.capacity > SIZE_MAX / 2) return check_result::memory_failed;
        char* grown = static_cast<char*>(reader.owns_bytes ? std::realloc(reader.bytes, 2 * reader.capacity)
                                                           : std::malloc(2 * reader.capacity));
        if (grown == nullptr) return check_result::memory_failed;
        if (!reader.owns_bytes) std::memcpy(grown, reader.bytes, reader.held);
        reader.bytes = grown;
        reader.owns_bytes = true;
        reader.capacity *= 2;
    }
    const std::uint64_t room = std::min<std::uint64_t>(std::min(reader.capacity - reader.held, reader.next_read),
                                                       platform::largest_transfer);
    reader.next_read = reader.next_read < reader.capacity / 2 ? 2 * reader.next_read : reader.capacity;
    std::uint64_t got = 0;
    char* const into = reader.bytes + reader.held;
    const bool read = shared.at_offsets ? platform::read_at(shared.file, into, room, reader.offset + reader.held, &got)
                                        : platform::read_some(shared.file, into, room, &got);
    if (!read) {
        *error = platform::last_error_number();
        return check_result::read_failed;
    }
    // read_at falls short only at the end; read_some gives nothing only there.
    reader.ended = got == 0 || (shared.at_offsets && got < room);
    reader.held += static_cast<std::size_t>(got);
    return check_result::in_order;
}

// Where the line that holds the byte before `at` begins: after the last line end before that
// byte, or at the input's start, read back in steps through the reader's buffer.
check_result start_of_line_before(const shared_check& shared, line_reader& reader, std::uint64_t at,
                                  std::uint64_t* start, int* error) {
    std::uint64_t before = at - 1;  // the byte before `at` ends the line or lies within it
    for (std::uint64_t most_step = first_back_step_bytes; before > 0;
         most_step = std::min<std::uint64_t>(2 * most_step, most_back_step_bytes)) {
        const std::uint64_t step = std::min(before, most_step);
        std::uint64_t got = 0;
        if (!platform::read_at(shared.file, reader.bytes, step, before - step, &got)) {
            *error = platform::last_error_number();
            return check_result::read_failed;
        }
        for (std::uint64_t k = std::min(got, step); k > 0; --k) {
            if (reader.bytes[k - 1] == shared.end) {
                *start = before - step + k;
                return check_result::in_order;
            }
        }
        before -= step;
    }
    *start = 0;
    return check_result::in_order;
}

void settle(shared_check& shared, std::size_t index) {
    std::size_t seen = shared.settled.load();
    while (index < seen && !shared.settled.compare_exchange_weak(seen, index)) {
    }
}

// Compares each line of the range with the one before it, until one is out of order, the range
// ends, or an earlier range has settled the outcome.
check_result walk_range(shared_check& shared, std::size_t index, range_check& range, line_reader& reader) {
    const neighbour_rule& rule = shared.rule;
    key_space* const keys = reader.keys;
    // A later range's first line read is the one before its own: compared with nothing, counted
    // by the range before.
    bool before_own = reader.offset < range.start;
    bool have_before = false;
    std::size_t before_at = 0;
    std::size_t before_length = 0;
    std::size_t before_key_length = 0;
    unsigned before_slot = 0;
    std::size_t cursor = 0;
    std::uint64_t lines = 0;
    check_result result = check_result::in_order;
    for (;;) {
        if (!before_own && reader.offset + cursor >= range.end) break;
        const void* found =
            cursor < reader.held ? std::memchr(reader.bytes + cursor, shared.end, reader.held - cursor) : nullptr;
        std::size_t line_end = reader.held;
        if (found != nullptr) {
            line_end = static_cast<std::size_t>(static_cast<const char*>(found) - reader.bytes);
        } else if (!reader.ended) {
            if (shared.settled.load(std::memory_order_relaxed) < index) break;
            const std::size_t keep_from = have_before ? before_at : cursor;
            result = read_more(shared, reader, keep_from, &range.error);
            if (result != check_result::in_order) break;
            cursor -= keep_from;
            before_at -= have_before ? keep_from : 0;
            continue;
        } else if (cursor >= reader.held) {
            break;
        }
        const char* line = reader.bytes + cursor;
        const std::size_t length = line_end - cursor;
        const unsigned slot = have_before ? 1 - before_slot : 0;
        std::size_t key_length = length;
        if (rule.key != nullptr && !make_key(rule, line, length, keys[slot], &key_length)) {
            result = check_result::memory_failed;
            break;
        }
        if (!before_own) {
            ++lines;
            const char* before = reader.bytes + before_at;
            if (have_before &&
                rule.out_of_order(rule.context, rule.key != nullptr ? keys[before_slot].bytes : before,
                                  before_key_length, before, before_length,
                                  rule.key != nullptr ? keys[slot].bytes : line, key_length, line, length)) {
                range.line_at = cursor;
                range.length = length;
                result = check_result::disorder;
                break;
            }
        }
        before_own = false;
        have_before = true;
        before_at = cursor;
        before_length = length;
        before_key_length = key_length;
        before_slot = slot;
        cursor = line_end + 1;
    }
    range.lines = lines;
    return result;
}

// The threads' readers, their buffers all made here, on the caller's thread, before any helper
// is woken, in one block: helpers that allocate nothing start faster, and one block is given
// back at once, where each unmapped on its own would interrupt every thread still running.
struct reader_set {
    line_reader* readers = nullptr;
    unsigned count = 0;
    char* block = nullptr;
};

void release_readers(reader_set& set) {
    for (unsigned t = 0; set.readers != nullptr && t < set.count; ++t) {
        if (set.readers[t].owns_bytes) std::free(set.readers[t].bytes);
        std::free(set.readers[t].keys[0].bytes);
        std::free(set.readers[t].keys[1].bytes);
    }
    delete[] set.readers;
    std::free(set.block);
    set = reader_set{};
}

bool make_readers(unsigned threads, reader_set* set) {
    set->readers = new (std::nothrow) line_reader[threads];
    set->block = static_cast<char*>(std::malloc(first_buffer_bytes * threads));
    if (set->readers == nullptr || set->block == nullptr) {
        release_readers(*set);
        return false;
    }
    set->count = threads;
    bool made = true;
    for (unsigned t = 0; t < threads; ++t) {
        line_reader& reader = set->readers[t];
        reader.bytes = set->block + first_buffer_bytes * t;
        reader.capacity = first_buffer_bytes;
        for (key_space& space : reader.keys) {
            space.bytes = static_cast<char*>(std::malloc(first_key_bytes));
            space.capacity = space.bytes != nullptr ? first_key_bytes : 0;
            made = made && space.bytes != nullptr;
        }
    }
    if (!made) release_readers(*set);
    return made;
}

void check_range(shared_check& shared, std::size_t index, range_check& range, line_reader& reader) {
    // A range after the one that settled the outcome is not read at all.
    if (shared.settled.load(std::memory_order_relaxed) < index) return;
    reader.held = 0;
    reader.offset = 0;
    reader.ended = false;
    reader.next_read = first_read_bytes;
    check_result result = check_result::in_order;
    if (range.start > 0) {
        result = start_of_line_before(shared, reader, range.start, &reader.offset, &range.error);
    }
    if (result == check_result::in_order) result = walk_range(shared, index, range, reader);
    // The line out of order outlives the buffer, which goes on to the thread's next range.
    if (result == check_result::disorder) {
        range.buffer = static_cast<char*>(std::malloc(std::max<std::size_t>(range.length, 1)));
        if (range.buffer == nullptr) {
            result = check_result::memory_failed;
        } else if (range.length > 0) {
            std::memcpy(range.buffer, reader.bytes + range.line_at, range.length);
        }
    }
    range.result = result;
    if (result != check_result::in_order) settle(shared, index);
}

// How many ranges a file of `size` bytes is cut into after its head, and so their size: enough
// that each thread has a few to take, so that a disorder early in the file is found once the
// ranges before it, read side by side, are checked; few enough that reading back for the line
// before each costs nothing beside its checking.
std::size_t range_count(std::uint64_t size, unsigned threads) {
    if (threads < 2 || size < least_parallel_bytes) return 1;
    const std::uint64_t wanted = std::uint64_t{threads} * platform::units_per_thread;
    const std::uint64_t bytes = std::clamp(size / wanted, least_range_bytes, most_range_bytes);
    return static_cast<std::size_t>(std::max<std::uint64_t>(size / bytes, 1));
}

}  // namespace

check_result check_input(const lines::input& in, char line_end, const neighbour_rule& rule,
                         platform::worker_pool& workers, check_outcome* outcome) {
    *outcome = check_outcome{};
    shared_check shared{rule, line_end, in.file, in.sized};
    // The head first, on this thread alone: a disorder near the start is told in the time GNU
    // sort takes, before any helper is woken. The rest of a large file then goes in ranges over
    // the threads.
    const std::uint64_t head = in.sized && in.size > head_bytes ? head_bytes : no_end;
    const unsigned threads = head == no_end ? 1 : platform::worker_count(workers);
    const std::size_t later = head == no_end ? 0 : range_count(in.size - head, threads);
    const std::size_t count = 1 + later;
    range_check* ranges = new (std::nothrow) range_check[count];
    reader_set set;
    if (ranges == nullptr || !make_readers(later > 1 ? threads : 1, &set)) {
        delete[] ranges;
        outcome->result = check_result::memory_failed;
        return outcome->result;
    }
    line_reader* const readers = set.readers;
    ranges[0].end = head;
    for (std::size_t k = 1; k < count; ++k) {
        ranges[k].start = head + (in.size - head) / later * (k - 1);
        ranges[k - 1].end = ranges[k].start;
    }
    if (count > 1) ranges[count - 1].end = no_end;
    check_range(shared, 0, ranges[0], readers[0]);
    if (count == 2) check_range(shared, 1, ranges[1], readers[0]);
    if (count > 2 && ranges[0].result == check_result::in_order) {
        platform::run_job(workers, count - 1, [&](std::size_t unit, unsigned worker) {
            check_range(shared, unit + 1, ranges[unit + 1], readers[worker]);
        });
    }
    // The earliest range that did not find its lines in order decides; the ranges before it were
    // read whole, so their lines number its own.
    std::uint64_t lines_before = 0;
    for (std::size_t k = 0; k < count; ++k) {
        range_check& range = ranges[k];
        if (range.result == check_result::in_order) {
            lines_before += range.lines;
            continue;
        }
        outcome->result = range.result;
        outcome->error = range.error;
        if (range.result == check_result::disorder) {
            outcome->line_number = lines_before + range.lines;
            outcome->held = range.buffer;
            outcome->line = range.buffer;
            outcome->length = range.length;
            range.buffer = nullptr;
        }
        break;
    }
    for (std::size_t k = 0; k < count; ++k) std::free(ranges[k].buffer);
    release_readers(set);
    delete[] ranges;
    return outcome->result;
}

void release_check(check_outcome& outcome) {
    std::free(outcome.held);
    outcome = check_outcome{};
}

}  // namespace pipeline
