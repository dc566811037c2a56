#include "lines/line_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lines/content_nuls.h"
#include "lines/line_format.h"
#include "order/engine_tunables.h"
#include "platform/growing_blocks.h"

namespace lines {


namespace {

// Texts below this are indexed by one thread: starting threads costs more.
constexpr std::uint64_t parallel_text_threshold = std::uint64_t{4} << 20;
// Bytes of text per unit when the content-NUL map is built: whole map words, enough work per
// unit to dwarf claiming it.
constexpr std::uint64_t nul_map_unit_bytes = std::uint64_t{1} << 20;

// The bytes equal to `end` among the 64 at `at`, as bit k for byte k. A mask per 64 bytes lets the
// cutting walk from line end to line end with no call and no branch per byte: a call of memchr per
// line of a few dozen bytes costs more in setting out and in its mispredicted exit than in its scan.
inline std::uint64_t line_end_mask(const char* at, char end) {
#if defined(__SSE2__)
    using byte_vector = char __attribute__((vector_size(16)));
    const byte_vector ends = {end, end, end, end, end, end, end, end, end, end, end, end, end, end, end, end};
    std::uint64_t mask = 0;
    for (unsigned part = 0; part < 4; ++part) {
        byte_vector bytes;
        std::memcpy(&bytes, at + 16 * part, 16);
        const auto matches = reinterpret_cast<byte_vector>(bytes == ends);
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(__builtin_ia32_pmovmskb128(matches))) << (16 * part);
    }
    return mask;
#else
    // Eight bytes a word: the high bit of a byte of `zero` is set exactly when the byte equals
    // `end` (the add cannot carry out of a byte), and the multiply gathers those bits into one
    // byte, first byte lowest.
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t ends = ones * static_cast<unsigned char>(end);
    std::uint64_t mask = 0;
    for (unsigned word = 0; word < 8; ++word) {
        std::uint64_t x;
        std::memcpy(&x, at + 8 * word, 8);
        x ^= ends;
        const std::uint64_t zero = ~(((x & low7) + low7) | x | low7);
        mask |= (((zero >> 7) * 0x0102040810204080ull) >> 56) << (8 * word);
    }
    return mask;
#endif
}

// Cuts the lines whose LF lies in [begin, end) and stores the start of each line that follows
// one; `entry` is the table slot of the first such line. Returns the number of bare LFs. Reads
// no byte outside [begin, end).
std::uint64_t index_range(line_store& store, std::uint64_t begin, std::uint64_t end_offset, std::uint64_t entry) {
    char* const bytes = store.text_buffer;
    char** const table = store.line_table;
    const std::uint64_t size = store.file_size;
    const char end_byte = store.format.end;
    const bool cr_belongs = store.format.cr_belongs_to_end;
    std::uint64_t bare = 0;
    // The LF at j: its CR, when one belongs to the line end, becomes the terminator, else the LF.
    // The byte before the range is an LF, never a CR: an LF at the range's start is bare, and
    // the byte before it, which the previous range may be overwriting, is never read. The masks
    // are taken before their block is written, and a write only turns a CR or an LF to 0.
    auto cut_at = [&](std::uint64_t j) {
        if (cr_belongs && j > begin && bytes[j - 1] == '\r') {
            bytes[j - 1] = '\0';
        } else {
            bytes[j] = '\0';
            ++bare;
        }
        if (j + 1 < size) table[entry++] = bytes + j + 1;
    };
    // Past two blocks without a line end the line is a long one: memchr, which reads wider
    // vectors, crosses the rest of it, and the masks go on from the line end it finds.
    std::uint64_t at = begin;
    unsigned blocks_without_end = 0;
    while (at + 64 <= end_offset) {
        std::uint64_t mask = line_end_mask(bytes + at, end_byte);
        if (mask == 0 && ++blocks_without_end == 2) {
            const void* lf = std::memchr(bytes + at + 64, end_byte, static_cast<std::size_t>(end_offset - at - 64));
            at = lf == nullptr ? end_offset : static_cast<std::uint64_t>(static_cast<const char*>(lf) - bytes);
            blocks_without_end = 0;
            continue;
        }
        if (mask != 0) blocks_without_end = 0;
        for (; mask != 0; mask &= mask - 1) cut_at(at + static_cast<std::uint64_t>(__builtin_ctzll(mask)));
        at += 64;
    }
    for (; at < end_offset; ++at) {
        if (bytes[at] == end_byte) cut_at(at);
    }
    return bare;
}

// A block for the store; when memory is too short for it, the helper threads' stacks are given
// back first and the allocation tried again: a slower run beats a failed one.
void* allocate_giving_up_threads(line_store& store, std::uint64_t size) {
    void* block = platform::allocate_block(size);
    if (block == nullptr && platform::release_helpers(*store.workers)) block = platform::allocate_block(size);
    return block;
}

// The index of the range holding text offset `at` (< held), or range_count.
unsigned range_holding(const line_store& store, std::uint64_t at) {
    unsigned low = 0;
    unsigned high = store.range_count;
    while (low < high) {
        const unsigned middle = low + (high - low) / 2;
        if (store.ranges[middle].end <= at) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Recounts range r as [begin, end).
void recount(line_store& store, unsigned r, std::uint64_t begin, std::uint64_t end) {
    text_range& range = store.ranges[r];
    range = text_range{};
    range.begin = begin;
    range.end = end;
    count_range(store.format, store.text_buffer, range);
}

// Whether the store needs the content-NUL map for `count` lines. A lone line runs from the text's
// start to its one terminator, which lone_line_end finds without it: a file of one huge line
// full of NULs is written without a pass to mark them or a map an eighth of its size.
bool needs_nul_map(const line_store& store, std::uint64_t count) { return store.has_nul_bytes && count > 1; }

// Where the terminator of a lone line stands: the spare byte after an open line, else its line
// end, whose CR (when one belongs to it) cutting made the terminator.
std::uint64_t lone_line_end(const line_store& store) {
    const std::uint64_t size = store.file_size;
    if (store.last_line_unterminated) return size;
    const bool cr_cut = store.format.cr_belongs_to_end && size >= 2 && store.text_buffer[size - 1] == store.format.end;
    return cr_cut ? size - 2 : size - 1;
}

}  // namespace

std::uint64_t text_buffer_bytes(std::uint64_t text) {
    // One spare byte terminates a last line that has no line end of its own; the sort reads a
    // few bytes past every line's end; and whole map words, so that the content-NUL map can be
    // read against the text 64 bytes at a time.
    return std::max(map_words(text) * 64, (text + 1 + order::line_read_slack + 63) / 64 * 64);
}

std::uint64_t nul_map_bytes(std::uint64_t text) { return map_words(text) * sizeof(std::uint64_t); }

bool allocate_text(line_store& store, std::uint64_t bytes) {
    // Every range is written before it is read: the list (150 KiB) is not zeroed, which would
    // touch all its pages for the few ranges a small input uses.
    store.ranges = static_cast<text_range*>(std::malloc(range_capacity * sizeof(text_range)));
    store.text_buffer = store.ranges == nullptr ? nullptr : static_cast<char*>(platform::allocate_block(bytes));
    if (store.text_buffer == nullptr) {
        std::free(store.ranges);
        store.ranges = nullptr;
        return false;
    }
    store.buffer_bytes = bytes;
    store.held = 0;
    store.file_size = 0;
    store.range_count = 0;
    return true;
}

bool grow_text(line_store& store, std::uint64_t bytes) {
    void* grown = platform::grow_block(store.text_buffer, store.buffer_bytes, bytes);
    if (grown == nullptr) return false;
    store.text_buffer = static_cast<char*>(grown);
    store.buffer_bytes = bytes;
    return true;
}

void add_range(line_store& store, const text_range& counted) {
    if (counted.end <= counted.begin) return;
    // A full list takes the new range into its last one: counts add up, and a range may be any size.
    if (store.range_count == range_capacity) {
        text_range& last = store.ranges[store.range_count - 1];
        last.end = counted.end;
        last.line_ends += counted.line_ends;
        last.has_nul = last.has_nul || counted.has_nul;
    } else {
        store.ranges[store.range_count++] = counted;
    }
    store.held = counted.end;
}

std::uint64_t line_ends_held(const line_store& store) {
    std::uint64_t count = 0;
    for (unsigned i = 0; i < store.range_count; ++i) count += store.ranges[i].line_ends;
    return count;
}

bool nul_held(const line_store& store) {
    for (unsigned i = 0; i < store.range_count; ++i) {
        if (store.ranges[i].has_nul) return true;
    }
    return false;
}

std::uint64_t bytes_held_with_table(const line_store& store) {
    const std::uint64_t map = nul_held(store) ? nul_map_bytes(store.held) : 0;
    return text_buffer_bytes(store.held) + map + sizeof(char*) * (line_ends_held(store) + 1);
}

std::uint64_t after_line_end(const line_store& store, std::uint64_t count) {
    // The ranges' counts say which one holds that LF; only that one is searched.
    std::uint64_t before = 0;
    for (unsigned i = 0; i < store.range_count; ++i) {
        const text_range& range = store.ranges[i];
        if (before + range.line_ends < count) {
            before += range.line_ends;
            continue;
        }
        const char* at = store.text_buffer + range.begin;
        const char* const end = store.text_buffer + range.end;
        for (; before < count; ++before) {
            at = static_cast<const char*>(std::memchr(at, store.format.end, static_cast<std::size_t>(end - at))) + 1;
        }
        return static_cast<std::uint64_t>(at - store.text_buffer);
    }
    return store.held;
}

void take_lines(line_store& store, std::uint64_t size) {
    store.file_size = size;
    if (size == 0 || size >= store.held) return;
    const unsigned r = range_holding(store, size);
    if (store.ranges[r].begin == size) return;
    // Room for the split: a full list first folds its last two ranges, which lie after `size`
    // unless the split range is one of them.
    if (store.range_count == range_capacity) {
        const unsigned last = store.range_count - 1;
        if (r + 1 >= last) {
            recount(store, r, store.ranges[r].begin, store.held);
            store.range_count = r + 1;
        } else {
            text_range& before = store.ranges[last - 1];
            before.end = store.ranges[last].end;
            before.line_ends += store.ranges[last].line_ends;
            before.has_nul = before.has_nul || store.ranges[last].has_nul;
            --store.range_count;
        }
    }
    const std::uint64_t end = store.ranges[r].end;
    std::memmove(store.ranges + r + 2, store.ranges + r + 1, (store.range_count - r - 1) * sizeof(text_range));
    ++store.range_count;
    recount(store, r, store.ranges[r].begin, size);
    recount(store, r + 1, size, end);
}

std::uint64_t count_line_ends(line_store& store) {
    const std::uint64_t size = store.file_size;
    store.has_nul_bytes = false;
    store.last_line_unterminated = false;
    if (size == 0) return 0;
    std::uint64_t line_ends = 0;
    for (unsigned i = 0; i < store.range_count && store.ranges[i].begin < size; ++i) {
        line_ends += store.ranges[i].line_ends;
        store.has_nul_bytes = store.has_nul_bytes || store.ranges[i].has_nul;
    }
    store.last_line_unterminated = store.text_buffer[size - 1] != store.format.end;
    // The spare byte ends an open last line; it is the text's own byte after a whole chunk's last
    // line end, which needs none.
    if (store.last_line_unterminated) store.text_buffer[size] = '\0';
    return line_ends + (store.last_line_unterminated ? 1 : 0);
}

bool allocate_line_table(line_store& store, std::uint64_t count) {
    store.table_capacity = count;
    if (count > 0) {
        if (count > SIZE_MAX / sizeof(char*)) return false;
        // A block of our own rather than malloc: large ones come in huge pages, so filling a table
        // of millions of entries does not fault once every 512 of them.
        store.line_table = static_cast<char**>(allocate_giving_up_threads(store, count * sizeof(char*)));
        if (store.line_table == nullptr) return false;
    }
    if (needs_nul_map(store, count)) {
        store.content_nul_map =
            static_cast<std::uint64_t*>(allocate_giving_up_threads(store, nul_map_bytes(store.file_size)));
        if (store.content_nul_map == nullptr) return false;
        store.content_nul_map_words = map_words(store.file_size);
    }
    return true;
}

std::uint64_t line_table_bytes(const line_store& store, std::uint64_t count) {
    return count * sizeof(char*) + (needs_nul_map(store, count) ? nul_map_bytes(store.file_size) : 0);
}

void place_line_table(line_store& store, std::uint64_t count) {
    store.table_capacity = count;
    store.table_placed = true;
    store.line_table = reinterpret_cast<char**>(store.text_buffer + text_buffer_bytes(store.held));
    if (needs_nul_map(store, count)) {
        store.content_nul_map = reinterpret_cast<std::uint64_t*>(store.line_table + count);
        store.content_nul_map_words = map_words(store.file_size);
    }
}

void index_lines(line_store& store) {
    store.line_count = store.table_capacity;
    if (store.file_size == 0) return;
    store.line_table[0] = store.text_buffer;
    const bool parallel = store.file_size >= parallel_text_threshold;
    const unsigned most = parallel ? 0 : 1;
    if (store.content_nul_map != nullptr) {
        // Before any terminator is written: every 0 byte now is content.
        const std::uint64_t words = map_words(store.file_size);
        const std::uint64_t words_per_unit = nul_map_unit_bytes / 64;
        platform::run_job(
            *store.workers, static_cast<std::size_t>((words + words_per_unit - 1) / words_per_unit),
            [&](std::size_t unit, unsigned) {
                const std::uint64_t first = unit * words_per_unit;
                mark_content_nuls(store, first, first + words_per_unit < words ? first + words_per_unit : words);
            },
            most);
    }
    // The ranges of the lines to sort, and where each one's cutting begins: just after its first
    // LF, read before anything is written. The first range cuts from the start.
    text_range* const ranges = store.ranges;
    unsigned count = 0;
    while (count < store.range_count && ranges[count].begin < store.file_size) ++count;
    platform::run_job(
        *store.workers, count,
        [&](std::size_t r, unsigned) {
            text_range& range = ranges[r];
            const void* lf = r == 0 || range.line_ends == 0
                                 ? nullptr
                                 : std::memchr(store.text_buffer + range.begin, store.format.end, range.end - range.begin);
            range.cut_begin = r == 0             ? 0
                              : lf == nullptr    ? no_cut
                                                 : static_cast<std::uint64_t>(static_cast<const char*>(lf) - store.text_buffer) + 1;
            range.bare_line_ends = 0;
        },
        most);
    // A range cuts up to the next range that cuts; the line after its first LF (the first line it
    // stores) is the one after all LFs of the ranges before it and that LF.
    std::uint64_t next_cut = store.file_size;
    for (unsigned r = count; r-- > 0;) {
        ranges[r].cut_end = next_cut;
        if (ranges[r].cut_begin != no_cut) next_cut = ranges[r].cut_begin;
    }
    std::uint64_t line_ends_before = 0;
    for (unsigned r = 0; r < count; ++r) {
        ranges[r].first_entry = line_ends_before + (r == 0 ? 1 : 2);
        line_ends_before += ranges[r].line_ends;
    }
    platform::run_job(
        *store.workers, count,
        [&](std::size_t r, unsigned) {
            text_range& range = ranges[r];
            if (range.cut_begin == no_cut) return;
            range.bare_line_ends = index_range(store, range.cut_begin, range.cut_end, range.first_entry);
            platform::add_progress(store.meter, range.cut_end - range.cut_begin);
        },
        most);
}

std::uint64_t line_length(const line_store& store, const char* line) {
    const auto start = static_cast<std::uint64_t>(line - store.text_buffer);
    if (store.has_nul_bytes && store.content_nul_map == nullptr) return lone_line_end(store) - start;
    const std::uint64_t length = std::strlen(line);
    if (store.content_nul_map == nullptr) return length;
    if (!is_content_nul(store, start + length)) return length;
    return next_terminator(store, start + length + 1) - start;
}

std::uint64_t output_size(const line_store& store) {
    if (store.table_shortened) return store.table_output_bytes;
    if (store.file_size == 0) return 0;
    std::uint64_t bare = 0;
    for (unsigned i = 0; i < store.range_count && store.ranges[i].begin < store.file_size; ++i) {
        bare += store.ranges[i].bare_line_ends;
    }
    // A bare line end grows into the written one (CR LF from LF), a CR LF stays as long; a last
    // line without a line end gains the whole written end.
    const unsigned written = store.format.written_end_bytes;
    return store.file_size + bare * (written - 1) + (store.last_line_unterminated ? written : 0);
}

bool write_original_text(line_store& store, platform::file output) {
    if (store.text_buffer == nullptr) return false;
    // An LF that is still in the buffer always follows a terminator that was its CR (a bare LF's
    // terminator is never followed by an LF: the next line's own line end would have been cut
    // too); every other terminator was a bare LF.
    char* const bytes = store.text_buffer;
    if (store.has_nul_bytes && store.content_nul_map == nullptr) {
        // A lone line: its one terminator is the only 0 that cutting wrote.
        const std::uint64_t end = lone_line_end(store);
        if (end < store.file_size) bytes[end] = end + 1 < store.file_size ? '\r' : store.format.end;
        return platform::write_all_at(output, store.text_buffer, store.file_size, 0);
    }
    for (std::uint64_t at = 0; at < store.file_size; ++at) {
        if (bytes[at] != '\0' || (store.content_nul_map != nullptr && is_content_nul(store, at))) continue;
        bytes[at] = store.format.cr_belongs_to_end && at + 1 < store.file_size && bytes[at + 1] == '\n' ? '\r' : store.format.end;
    }
    return platform::write_all_at(output, store.text_buffer, store.file_size, 0);
}

void drop_text_after(line_store& store, std::uint64_t size) {
    take_lines(store, size);
    while (store.range_count > 0 && store.ranges[store.range_count - 1].begin >= size) --store.range_count;
    store.held = size;
}

void keep_tail(line_store& store) {
    release_line_table(store);
    const std::uint64_t cut = store.file_size;
    unsigned first = 0;
    while (first < store.range_count && store.ranges[first].end <= cut) ++first;
    store.range_count -= first;
    std::memmove(store.ranges, store.ranges + first, store.range_count * sizeof(text_range));
    for (unsigned i = 0; i < store.range_count; ++i) {
        store.ranges[i].begin -= cut;
        store.ranges[i].end -= cut;
    }
    std::memmove(store.text_buffer, store.text_buffer + cut, static_cast<std::size_t>(store.held - cut));
    store.held -= cut;
    store.file_size = 0;
}

void release_line_table(line_store& store) {
    if (store.line_table != nullptr && !store.table_placed) {
        platform::free_block(store.line_table, store.table_capacity * sizeof(char*));
    }
    store.line_table = nullptr;
    store.table_capacity = 0;
    store.line_count = 0;
    store.table_shortened = false;
    store.table_output_bytes = 0;
    if (store.content_nul_map != nullptr && !store.table_placed) {
        platform::free_block(store.content_nul_map, store.content_nul_map_words * sizeof(std::uint64_t));
    }
    store.content_nul_map = nullptr;
    store.content_nul_map_words = 0;
    store.table_placed = false;
}

void release_line_store(line_store& store) {
    release_line_table(store);
    if (store.text_buffer != nullptr) platform::free_block(store.text_buffer, store.buffer_bytes);
    store.text_buffer = nullptr;
    store.buffer_bytes = 0;
    std::free(store.ranges);
    store.ranges = nullptr;
    store.range_count = 0;
    store.held = 0;
    store.file_size = 0;
}

}  // namespace lines
