#include "external/held_lines.h"

// xxHash's streaming sum, built here from its header for the processor's baseline (as the run
// blocks' portable build is), its functions internal to this file: no library is loaded.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "order/rules.h"

namespace external {

namespace {

// A running XXH3 of a line's content, which sums to what XXH3 of the whole gives. Null: no memory.
XXH3_state_t* start_sum() {
    XXH3_state_t* state = XXH3_createState();
    if (state != nullptr) XXH3_64bits_reset(state);
    return state;
}

void add_to_sum(XXH3_state_t* state, const char* bytes, std::uint64_t size) {
    (void)XXH3_64bits_update(state, bytes, static_cast<std::size_t>(size));
}

const char carriage_return = '\r';

// Reads on from `place` to the line's end, summing its content into `sum`.
read_status find_line_end(platform::file input, std::uint64_t size, const lines::line_format& format,
                          std::uint64_t place, char* scratch, std::uint64_t scratch_bytes, XXH3_state_t* sum,
                          found_line* found) {
    *found = found_line{};
    // A CR that ends a piece belongs to the line end if an LF follows it: it waits for the next.
    bool waiting_cr = false;
    for (std::uint64_t at = place; at < size;) {
        std::uint64_t got = 0;
        if (!platform::read_at(input, scratch, std::min(scratch_bytes, size - at), at, &got)) return read_status::read_failed;
        if (got == 0) break;  // the input shrank: it ends here, and the merge finds it changed
        const void* end = std::memchr(scratch, format.end, static_cast<std::size_t>(got));
        std::uint64_t part = end == nullptr ? got : static_cast<std::uint64_t>(static_cast<const char*>(end) - scratch);
        const bool cr_before_end = format.cr_belongs_to_end &&
                                   (part > 0 ? scratch[part - 1] == carriage_return : waiting_cr);
        if (waiting_cr && !(end != nullptr && part == 0)) {
            add_to_sum(sum, &carriage_return, 1);
            found->length += 1;
        }
        waiting_cr = false;
        if (end != nullptr) {
            if (cr_before_end && part > 0) --part;
            add_to_sum(sum, scratch, part);
            found->length += part;
            found->end_bytes = cr_before_end ? 2 : 1;
            found->check = XXH3_64bits_digest(sum);
            return read_status::ok;
        }
        if (format.cr_belongs_to_end && scratch[got - 1] == carriage_return) {
            waiting_cr = true;
            --part;
        }
        add_to_sum(sum, scratch, part);
        found->length += part;
        at += got;
    }
    // The input's end ends the line; a CR before it is content.
    if (waiting_cr) {
        add_to_sum(sum, &carriage_return, 1);
        found->length += 1;
    }
    found->check = XXH3_64bits_digest(sum);
    return read_status::ok;
}

}  // namespace

read_status find_held_line(platform::file input, std::uint64_t size, const lines::line_format& format,
                           std::uint64_t place, char* scratch, std::uint64_t scratch_bytes, found_line* found) {
    XXH3_state_t* sum = start_sum();
    if (sum == nullptr) return read_status::memory_failed;
    const read_status status = find_line_end(input, size, format, place, scratch, scratch_bytes, sum, found);
    XXH3_freeState(sum);
    return status;
}

namespace {

struct held_copy {
    platform::file input;
    std::uint64_t place = 0;
    XXH3_state_t* sum = nullptr;
    read_status status = read_status::ok;
};

bool fill_piece(void* context, char* into, std::uint64_t from, std::uint64_t size) {
    held_copy& copy = *static_cast<held_copy*>(context);
    std::uint64_t got = 0;
    if (!platform::read_at(copy.input, into, size, copy.place + from, &got)) {
        copy.status = read_status::read_failed;
        return false;
    }
    if (got != size) {
        copy.status = read_status::damaged;  // the input is shorter than it was
        return false;
    }
    add_to_sum(copy.sum, into, size);
    return true;
}

}  // namespace

bool start_holding(lines::input& in, unsigned sort_flags, held_input& held) {
    platform::file_stamp stamp;
    if (!in.sized || !in.locked || !platform::find_file_stamp(in.file, &stamp) || stamp.size != in.size) return false;
    in.keep_lock = true;
    held.stamp = stamp;
    held.file = in.file;
    held.sort_flags = sort_flags & 7;
    return true;
}

read_status hold_first_line(lines::input& in, lines::line_store& store, const lines::line_format& format,
                            std::uint64_t head_bytes, run_set& runs, std::uint64_t* passed, int* error) {
    const std::uint64_t place = in.offset - store.held;
    // Its head, for the merge's splitters, is among the bytes the chunk holds.
    const std::uint64_t head_length = std::min(store.held, head_bytes);
    char* head = static_cast<char*>(std::malloc(static_cast<std::size_t>(head_length + 1)));
    if (head == nullptr) return read_status::memory_failed;
    std::memcpy(head, store.text_buffer, static_cast<std::size_t>(head_length));
    lines::take_lines(store, store.held);
    lines::keep_tail(store);
    found_line found;
    read_status status = find_held_line(in.file, in.size, format, place, store.text_buffer, store.buffer_bytes, &found);
    if (status == read_status::ok && !lines::pass_to(in, place + found.length + found.end_bytes)) {
        *error = in.error;
        status = read_status::read_failed;
    } else if (status == read_status::read_failed || status == read_status::damaged) {
        *error = platform::last_error_number();
    } else if (status == read_status::ok &&
               !add_held_run(runs, place, found.length, found.check, head, std::min(head_length, found.length))) {
        status = read_status::memory_failed;
    }
    std::free(head);
    *passed = found.length + found.end_bytes;
    return status;
}

bool put_held_line(lines::unit_output& out, const cursor& c, read_status* status) {
    held_copy copy;
    copy.input = c.input->file;
    copy.place = c.held->place;
    copy.sum = start_sum();
    if (copy.sum == nullptr) {
        *status = read_status::memory_failed;
        return false;
    }
    const bool put = lines::put_line_from(out, c.length, fill_piece, &copy);
    const bool as_read = XXH3_64bits_digest(copy.sum) == c.held->check;
    XXH3_freeState(copy.sum);
    *status = copy.status;
    if (!put) return false;
    if (!as_read) {
        *status = read_status::damaged;
        return false;
    }
    return true;
}

namespace {

// A held line's content read from the input in pieces, a byte at a time; past its end, NULs, as
// its in-memory terminator would read.
struct held_reader {
    platform::file input;
    std::uint64_t place = 0;
    std::uint64_t length = 0;
    std::uint64_t at = 0;      // content bytes passed
    char* piece = nullptr;
    std::uint64_t piece_at = 0;
    std::uint64_t piece_size = 0;
    bool failed = false;
};

constexpr std::uint64_t compare_piece_bytes = std::uint64_t{64} << 10;

unsigned next_byte(held_reader& r) {
    if (r.at >= r.length || r.failed) return 0;
    if (r.at >= r.piece_at + r.piece_size) {
        std::uint64_t got = 0;
        const std::uint64_t want = std::min(compare_piece_bytes, r.length - r.at);
        if (!platform::read_at(r.input, r.piece, want, r.place + r.at, &got) || got != want) {
            r.failed = true;
            return 0;
        }
        r.piece_at = r.at;
        r.piece_size = got;
    }
    return static_cast<unsigned char>(r.piece[r.at++ - r.piece_at]);
}

// The walk of order/rules.h over two lines read in turn.
int compare_readers(held_reader& a, held_reader& b, unsigned sort_flags) {
    if ((sort_flags & order::SORT_FIRST_COLUMN) != 0) {
        bool a_short = false;
        bool b_short = false;
        for (std::uint32_t k = 0; k < order::first_column; ++k) {
            a_short = a_short || next_byte(a) == 0;
            b_short = b_short || next_byte(b) == 0;
        }
        if (a_short || b_short) return a_short == b_short ? 0 : (a_short ? 1 : -1);
    }
    const bool limited = (sort_flags & order::SORT_KEY_LENGTH) != 0;
    const bool nocase = (sort_flags & order::SORT_IGNORE_CASE) != 0;
    std::uint32_t remaining = order::key_length;
    if (limited && remaining == 0) return 0;
    for (;;) {
        const unsigned x = next_byte(a);
        const unsigned y = next_byte(b);
        const int fx = nocase ? order::fold_table[x] : static_cast<int>(x);
        const int fy = nocase ? order::fold_table[y] : static_cast<int>(y);
        if (fx != fy) return fx < fy ? -1 : 1;
        if (x == 0) return 0;
        if (limited && --remaining == 0) return 0;
    }
}

}  // namespace

int compare_held_lines(const cursor& a, const cursor& b) {
    char* pieces = static_cast<char*>(std::malloc(static_cast<std::size_t>(2 * compare_piece_bytes)));
    if (pieces == nullptr) return 0;
    held_reader first{a.input->file, a.held->place, a.length, 0, pieces};
    held_reader second{b.input->file, b.held->place, b.length, 0, pieces + compare_piece_bytes};
    const int verdict = compare_readers(first, second, a.input->sort_flags);
    std::free(pieces);
    return first.failed || second.failed ? 0 : verdict;
}

}  // namespace external
