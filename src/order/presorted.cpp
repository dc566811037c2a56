#include "order/presorted.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "order/multiway_merge.h"
#include "platform/platform.h"
#include "platform/workers.h"

namespace order {

namespace {

// Below this many entries the check runs on the caller's thread alone.
constexpr std::uint64_t parallel_check_threshold = std::uint64_t{1} << 16;
// Entries a worker checks between looks at whether another worker has already found disorder.
constexpr std::uint64_t entries_between_looks = 1024;
struct check_job {
    char* const* table;
    std::uint64_t count;
    comparison_rule rule;
    std::uint64_t chunk;
    // Each direction is given up as soon as one pair contradicts it.
    std::atomic<bool> may_be_in_order{true};
    std::atomic<bool> may_be_reversed{true};
};

// Checks the pairs (k, k + 1) for k in chunk `index`; the last chunk stops one short of the end.
void check_chunk(check_job& job, std::uint64_t index) {
    const std::uint64_t first = index * job.chunk;
    const std::uint64_t last = std::min(first + job.chunk, job.count - 1);
    bool in_order = job.may_be_in_order.load(std::memory_order_relaxed);
    bool reversed = job.may_be_reversed.load(std::memory_order_relaxed);
    for (std::uint64_t k = first; k < last && (in_order || reversed);) {
        const std::uint64_t stop = std::min(last, k + entries_between_looks);
        for (; k < stop; ++k) {
            const int sign = job.rule(&job.table[k], &job.table[k + 1]);
            if (sign > 0 || (sign == 0 && job.table[k] > job.table[k + 1])) in_order = false;
            if (sign < 0) reversed = false;
        }
        in_order = in_order && job.may_be_in_order.load(std::memory_order_relaxed);
        reversed = reversed && job.may_be_reversed.load(std::memory_order_relaxed);
    }
    if (!in_order) job.may_be_in_order.store(false, std::memory_order_relaxed);
    if (!reversed) job.may_be_reversed.store(false, std::memory_order_relaxed);
}

// Puts the equal run that starts at `first` in address order; returns where it ends, at `limit`
// at the latest.
std::uint64_t order_equal_run(char** table, std::uint64_t limit, comparison_rule rule, std::uint64_t first) {
    std::uint64_t end = first + 1;
    bool descending = true;
    while (end < limit && rule(&table[end - 1], &table[end]) == 0) {
        descending = descending && table[end - 1] > table[end];
        ++end;
    }
    if (descending) {
        std::reverse(table + first, table + end);
    } else {
        std::sort(table + first, table + end);
    }
    return end;
}

// Line a goes after line b: by rule, equal lines by address (their order in the input).
inline bool goes_after(const char* a, const char* b, comparison_rule rule) {
    const int sign = rule(&a, &b);
    return sign > 0 || (sign == 0 && a > b);
}

// Pairs of lines far apart compared before a table is taken to be nearly in order.
constexpr std::uint64_t sampled_pairs = 4096;

// Pairs of lines far apart, a few thousand spread evenly over the table, that stand out of order,
// counted up to one more than `most`.
std::uint64_t sampled_breaks(char* const* table, std::uint64_t count, comparison_rule rule, std::uint64_t most) {
    const std::uint64_t step = std::max(2 * most_displacement + 1, count / sampled_pairs);
    std::uint64_t breaks = 0;
    for (std::uint64_t k = 0; k + step < count && breaks <= most; k += step) {
        if (goes_after(table[k], table[k + step], rule)) ++breaks;
    }
    return breaks;
}

// Moves allowed a line on average: beyond it a radix sort is cheaper than the insertion.
constexpr std::uint64_t most_average_moves = 2;

unsigned workers_for(std::uint64_t count, platform::worker_pool& workers) {
    return count < parallel_check_threshold ? 1 : platform::worker_count(workers);
}

// Sampled far pairs out of order at most in a table tried as stretches: each is a seam between
// two stretches (or a line far from its place), and a few dozen of them make a full sort cheaper.
constexpr std::uint64_t most_sampled_breaks = 16;

// Stretches in reverse order, in a table of a few stretches (an ascending file followed by a
// descending one, say), turned around in place so that they read in order too: the sampled far
// pairs say where the table runs downwards, and the lines next to each sampled turn are walked
// to find it exactly. False when the samples show no such stretch or too many turns, leaving the
// table as it was; else the table holds the same lines, some stretches reversed, their equal runs
// put back in address order (runs of repeated short lines are long: the settling would take each
// line for one far from its place).
bool turn_descending_stretches(char** table, std::uint64_t count, comparison_rule rule,
                               platform::worker_pool& workers) {
    const std::uint64_t step = std::max(2 * most_displacement + 1, count / sampled_pairs);
    if (count <= step) return false;
    const std::uint64_t samples = (count - 1) / step;
    auto descends = [&](std::uint64_t k) { return goes_after(table[k * step], table[(k + 1) * step], rule); };
    // Each turn in the samples' direction is a seam at least; beyond a few dozen a full sort is
    // cheaper than the merge, and random lines turn at nearly every sample.
    std::uint64_t turns = 0;
    bool previous = descends(0);
    bool any_descent = previous;
    for (std::uint64_t k = 1; k < samples && turns <= most_sampled_breaks; ++k) {
        const bool down = descends(k);
        if (down != previous) ++turns;
        any_descent = any_descent || down;
        previous = down;
    }
    if (!any_descent || turns > most_sampled_breaks) return false;
    auto pair_descends = [&](std::uint64_t at) { return goes_after(table[at], table[at + 1], rule); };
    for (std::uint64_t k = 0; k < samples;) {
        if (!descends(k)) {
            ++k;
            continue;
        }
        std::uint64_t last_sample = k;
        while (last_sample + 1 < samples && descends(last_sample + 1)) ++last_sample;
        // The stretch runs down from near sample k's first line to near the last sample's
        // second: its first line is the top of the turn before it, its last the bottom after.
        std::uint64_t first = k * step;
        if (!pair_descends(first)) {
            while (first + 1 < count && !pair_descends(first)) ++first;
        } else {
            while (first > 0 && pair_descends(first - 1)) --first;
        }
        std::uint64_t last = (last_sample + 1) * step;
        if (last + 1 < count && pair_descends(last)) {
            while (last + 1 < count && pair_descends(last)) ++last;
        } else {
            while (last > first && !pair_descends(last - 1)) --last;
        }
        if (last > first) {
            reverse_table(table + first, last - first + 1, workers);
            reverse_equal_runs(table + first, last - first + 1, rule, workers);
        }
        k = last_sample + 1;
    }
    return true;
}

// New stretches one worker's piece may begin at most: as many as are merged, which a table on
// one thread may need in one piece.
constexpr unsigned most_breaks_per_piece = most_merged_stretches;
// Lines per slice of the merge at the least, and samples taken for each splitter.
constexpr std::uint64_t least_merge_slice = 4096;
constexpr std::uint64_t samples_per_splitter = 8;
// Slices of the merge at most: their bounds take slices * stretches entries. And pieces the
// settling is cut into at most (each keeps its breaks on the stack).
constexpr std::uint64_t most_merge_slices = 256;
constexpr std::uint64_t most_stretch_pieces = 64;

struct stretch_piece {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t breaks[most_breaks_per_piece] = {};  // where its stretches after the first begin
    unsigned break_count = 0;
};

// Insertion-sorts the piece into sorted stretches: a line that would move more than
// most_displacement places begins a new one, and so does the line after which a stretch's moves
// pass most_average_moves a line (a stretch of a few lines whose successors all go before it:
// each would move past all of it). False once the piece would begin more than `most_breaks`
// (at most most_breaks_per_piece), or another piece has given up.
bool settle_into_stretches(char** table, stretch_piece& piece, unsigned most_breaks, comparison_rule rule,
                           const std::atomic<bool>& given_up) {
    std::uint64_t start = piece.first;
    std::uint64_t moves = 0;
    const auto begin_stretch = [&](std::uint64_t at) {
        if (piece.break_count == most_breaks) return false;
        piece.breaks[piece.break_count++] = at;
        start = at;
        moves = 0;
        return true;
    };
    for (std::uint64_t i = piece.first + 1; i < piece.last; ++i) {
        char* const line = table[i];
        std::uint64_t j = i;
        bool too_far = false;
        for (; j > start && goes_after(table[j - 1], line, rule); --j) {
            if (i - j == most_displacement) {
                too_far = true;
                break;
            }
            table[j] = table[j - 1];
        }
        if (too_far) {
            // The lines moved up go back down, and the line begins a stretch of its own.
            std::memmove(table + j, table + j + 1, static_cast<std::size_t>(i - j) * sizeof(char*));
            table[i] = line;
            if (!begin_stretch(i)) return false;
            continue;
        }
        table[j] = line;
        moves += i - j;
        // The stretch so far is sorted; the next line begins another.
        if (moves > most_average_moves * (i - start) + most_displacement && i + 1 < piece.last && !begin_stretch(i + 1)) {
            return false;
        }
        if ((i & (entries_between_looks - 1)) == 0 && given_up.load(std::memory_order_relaxed)) return false;
    }
    return true;
}

// Whether the stretch that ends a piece and the one that begins the next are one: the window of
// most_displacement lines on either side of the seam (or of the whole stretch, where one is
// shorter), sorted on its own, must meet the sorted lines beside it within those two stretches.
// Only then is the window written back.
bool join_at_seam(char** table, const stretch_piece& left, const stretch_piece& right, comparison_rule rule) {
    const std::uint64_t seam = right.first;
    const std::uint64_t left_start = left.break_count > 0 ? left.breaks[left.break_count - 1] : left.first;
    const std::uint64_t right_end = right.break_count > 0 ? right.breaks[0] : right.last;
    const std::uint64_t first = seam - std::min(seam - left_start, most_displacement);
    const std::uint64_t last = std::min(seam + most_displacement, right_end);
    char* window[2 * most_displacement];
    const std::size_t size = static_cast<std::size_t>(last - first);
    std::copy(table + first, table + last, window);
    for (std::size_t i = 1; i < size; ++i) {
        char* const line = window[i];
        std::size_t j = i;
        for (; j > 0 && goes_after(window[j - 1], line, rule); --j) window[j] = window[j - 1];
        window[j] = line;
    }
    if ((first > left_start && goes_after(table[first - 1], window[0], rule)) ||
        (last < right_end && goes_after(window[size - 1], table[last], rule))) {
        return false;
    }
    std::copy(window, window + size, table + first);
    return true;
}

// Cuts [0, count) into the pieces the workers settle: one on one thread, else units_per_thread
// for each, each at least four displacements long, so that the windows at their seams never
// overlap. Returns how many.
std::uint64_t cut_into_pieces(std::uint64_t count, unsigned threads, stretch_piece* piece) {
    const std::uint64_t least_piece = 4 * most_displacement;
    std::uint64_t pieces = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    pieces = std::max<std::uint64_t>(1, std::min({pieces, count / least_piece, most_stretch_pieces}));
    const std::uint64_t piece_length = (count + pieces - 1) / pieces;
    pieces = (count + piece_length - 1) / piece_length;
    for (std::uint64_t p = 0; p < pieces; ++p) {
        piece[p] = stretch_piece{};
        piece[p].first = p * piece_length;
        piece[p].last = std::min(count, piece[p].first + piece_length);
    }
    return pieces;
}

// Settles every piece on the workers, then tries every seam: joined[p] says whether piece p's
// first stretch goes on from piece p - 1's last (joined[0] is false). False, with the seams
// untried, once a piece has given up.
bool settle_and_join(char** table, stretch_piece* piece, std::uint64_t pieces, unsigned most_breaks,
                     comparison_rule rule, platform::worker_pool& workers, unsigned threads, bool* joined) {
    std::atomic<bool> given_up{false};
    platform::run_job(
        workers, static_cast<std::size_t>(pieces),
        [&](std::size_t p, unsigned) {
            if (!settle_into_stretches(table, piece[p], most_breaks, rule, given_up)) given_up.store(true);
        },
        threads);
    if (given_up.load()) return false;
    joined[0] = false;
    if (pieces > 1) {
        platform::run_job(
            workers, static_cast<std::size_t>(pieces - 1),
            [&](std::size_t p, unsigned) { joined[p + 1] = join_at_seam(table, piece[p], piece[p + 1], rule); }, threads);
    }
    return true;
}

// The stretches of one slice as the merge's sequences: stretch s's lines from next[s] to end[s],
// compared by rule, equal lines by address, which is the engine's order of ties. The places are
// held here, so that the merge's loop finds them on its stack.
struct stretch_sequences {
    char* const* next[most_merged_stretches];
    char* const* end[most_merged_stretches];
    comparison_rule rule;
    bool done(std::size_t s) const { return next[s] == end[s]; }
    int compare(std::size_t a, std::size_t b) const { return goes_after(*next[b], *next[a], rule) ? -1 : 1; }
};

// Merges the stretches' lines of one slice, from[s] to to[s] of each stretch s, into `out`.
void merge_slice(char* const* table, const std::uint64_t* from, const std::uint64_t* to, std::size_t stretches,
                 char** out, comparison_rule rule) {
    stretch_sequences sequences{};
    for (std::size_t s = 0; s < stretches; ++s) {
        sequences.next[s] = table + from[s];
        sequences.end[s] = table + to[s];
    }
    sequences.rule = rule;
    std::size_t losers[most_merged_stretches];
    (void)merge_sequences(sequences, stretches, losers, [&](std::size_t s) {
        *out++ = *sequences.next[s]++;
        return true;
    });
}

// A line sampled for the splitters and where it stands in the stretches.
struct stretch_sample {
    char* line;
    sequence_place place;
};

// The stretches [starts[s], starts[s + 1]) of one table as the splitter search's source. Lines
// are told apart by address where the rule finds them equal, so no two ever tie.
struct stretch_source {
    using sample = stretch_sample;
    char* const* table;
    const std::uint64_t* starts;
    comparison_rule rule;
    int compare_samples(const sample& a, const sample& b) const {
        return goes_after(a.line, b.line, rule) ? 1 : (a.line == b.line ? 0 : -1);
    }
    bool find_bound(const sample& splitter, std::size_t s, unsigned, std::uint64_t* found) const {
        return first_not_before(
            starts[s], starts[s + 1],
            [&](std::uint64_t middle, bool* before) {
                const int verdict = compare_samples(sample{table[middle], {}}, splitter);
                *before = goes_before_splitter(verdict, {s, middle}, splitter.place, equal_keys::in_sequence_order);
                return true;
            },
            found);
    }
};

}  // namespace

presorted_kind find_presorted(char* const* table, std::uint64_t count, comparison_rule rule,
                              platform::worker_pool& workers) {
    if (count < 2) return presorted_kind::in_order;
    const unsigned threads = workers_for(count, workers);
    check_job job{};
    job.table = table;
    job.count = count;
    job.rule = rule;
    const std::uint64_t chunks = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    job.chunk = (count - 1 + chunks - 1) / chunks;
    platform::run_job(
        workers, static_cast<std::size_t>((count - 1 + job.chunk - 1) / job.chunk),
        [&job](std::size_t index, unsigned) { check_chunk(job, index); }, threads);
    if (job.may_be_in_order.load()) return presorted_kind::in_order;
    if (job.may_be_reversed.load()) return presorted_kind::in_reverse_order;
    return presorted_kind::none;
}

bool settle_nearly_in_order(char** table, std::uint64_t count, comparison_rule rule, platform::worker_pool& workers) {
    if (count < 2) return true;
    // Lines more than twice the displacement apart stand in order in a table nearly in order: a
    // few thousand such pairs, spread evenly, turn down at once what is not (sorted stretches one
    // after another, say: rotated logs joined), before any insertion is wasted on it.
    if (sampled_breaks(table, count, rule, 0) > 0) return false;
    // Pieces settled on their own as one stretch each, then the seam between each two: a window
    // of most_displacement lines on either side holds every line that belongs across it.
    const unsigned threads = workers_for(count, workers);
    stretch_piece piece[most_stretch_pieces];
    const std::uint64_t pieces = cut_into_pieces(count, threads, piece);
    bool joined[most_stretch_pieces] = {};
    if (!settle_and_join(table, piece, pieces, 0, rule, workers, threads, joined)) return false;
    return std::all_of(joined + 1, joined + pieces, [](bool seam_joined) { return seam_joined; });
}

bool merge_nearly_ordered_stretches(char** table, std::uint64_t count, comparison_rule rule, platform::worker_pool& workers,
                                    std::uint64_t most_spare_bytes) {
    if (count < 2) return true;
    // Each sampled pair out of order has a seam between them (or a line far out of place);
    // random lines fail most pairs and are turned down here.
    if (count > most_spare_bytes / sizeof(char*)) return false;
    if (sampled_breaks(table, count, rule, most_sampled_breaks) > most_sampled_breaks &&
        (!turn_descending_stretches(table, count, rule, workers) ||
         sampled_breaks(table, count, rule, most_sampled_breaks) > most_sampled_breaks)) {
        return false;
    }

    const unsigned threads = workers_for(count, workers);
    stretch_piece piece[most_stretch_pieces];
    const std::uint64_t pieces = cut_into_pieces(count, threads, piece);
    bool joined[most_stretch_pieces] = {};
    if (!settle_and_join(table, piece, pieces, most_breaks_per_piece, rule, workers, threads, joined)) return false;
    std::uint64_t starts[most_merged_stretches + 1];
    std::size_t stretches = 0;
    for (std::uint64_t p = 0; p < pieces; ++p) {
        if (!joined[p]) {
            if (stretches == most_merged_stretches) return false;
            starts[stretches++] = piece[p].first;
        }
        for (unsigned b = 0; b < piece[p].break_count; ++b) {
            if (stretches == most_merged_stretches) return false;
            starts[stretches++] = piece[p].breaks[b];
        }
    }
    starts[stretches] = count;
    if (stretches == 1) return true;

    // Slices of the key order, cut at splitters sampled from the whole table: each is merged on
    // its own into its place in the second table, which is copied back once all are.
    std::uint64_t slices = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    slices = std::max<std::uint64_t>(1, std::min({slices, count / least_merge_slice, most_merge_slices}));
    const std::uint64_t samples = slices * samples_per_splitter;
    const std::uint64_t bounds_entries = (slices + 1) * stretches;
    const std::uint64_t block_bytes =
        (count + bounds_entries) * sizeof(std::uint64_t) + samples * sizeof(stretch_sample);
    void* block = block_bytes <= most_spare_bytes ? platform::allocate_block(block_bytes) : nullptr;
    if (block == nullptr) return false;
    char** const spare = static_cast<char**>(block);
    std::uint64_t* const bounds = reinterpret_cast<std::uint64_t*>(spare + count);
    auto* const sample = reinterpret_cast<stretch_sample*>(bounds + bounds_entries);
    for (std::uint64_t k = 0; k < samples; ++k) {
        const std::uint64_t at = k * count / samples;
        const auto s = static_cast<std::size_t>(std::upper_bound(starts, starts + stretches, at) - starts - 1);
        sample[k] = stretch_sample{table[at], {s, at}};
    }
    // bounds[slice * stretches + s]: where slice `slice` begins in stretch s.
    for (std::size_t s = 0; s < stretches; ++s) {
        bounds[s] = starts[s];
        bounds[slices * stretches + s] = starts[s + 1];
    }
    stretch_source source{table, starts, rule};
    (void)cut_at_splitters(source, sample, static_cast<std::size_t>(samples), static_cast<std::size_t>(slices),
                           stretches, bounds, workers, threads);
    platform::run_job(
        workers, static_cast<std::size_t>(slices),
        [&](std::size_t slice, unsigned) {
            const std::uint64_t* from = bounds + slice * stretches;
            std::uint64_t place = 0;
            for (std::size_t s = 0; s < stretches; ++s) place += from[s] - starts[s];
            merge_slice(table, from, from + stretches, stretches, spare + place, rule);
        },
        threads);
    platform::run_job(
        workers, static_cast<std::size_t>(slices),
        [&](std::size_t slice, unsigned) {
            const std::uint64_t first = slice * count / slices;
            const std::uint64_t last = (slice + 1) * count / slices;
            std::copy(spare + first, spare + last, table + first);
        },
        threads);
    platform::free_block(block, block_bytes);
    return true;
}

void reverse_table(char** table, std::uint64_t count, platform::worker_pool& workers) {
    const std::uint64_t half = count / 2;
    if (half == 0) return;
    const unsigned threads = workers_for(count, workers);
    const std::uint64_t chunks = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    const std::uint64_t chunk = (half + chunks - 1) / chunks;
    platform::run_job(
        workers, static_cast<std::size_t>((half + chunk - 1) / chunk),
        [=](std::size_t index, unsigned) {
            const std::uint64_t first = index * chunk;
            const std::uint64_t last = std::min(first + chunk, half);
            for (std::uint64_t k = first; k < last; ++k) std::swap(table[k], table[count - 1 - k]);
        },
        threads);
}

void reverse_equal_runs(char** table, std::uint64_t count, comparison_rule rule, platform::worker_pool& workers) {
    if (count < 2) return;
    const unsigned threads = workers_for(count, workers);
    const std::uint64_t chunks = threads == 1 ? 1 : std::uint64_t{threads} * platform::units_per_thread;
    const std::uint64_t chunk = (count + chunks - 1) / chunks;
    const auto used = static_cast<std::size_t>((count + chunk - 1) / chunk);
    // First where a run starts (a line not equal to the one before it) in each chunk, reading
    // only; then each chunk orders the runs from its first start to the next chunk's, so that no
    // two threads ever touch the same entry.
    std::uint64_t first_start[platform::most_threads * platform::units_per_thread + 1];
    platform::run_job(
        workers, used,
        [&](std::size_t index, unsigned) {
            const std::uint64_t last = std::min(count, (index + 1) * chunk);
            std::uint64_t k = index * chunk;
            while (k > 0 && k < last && rule(&table[k - 1], &table[k]) == 0) ++k;
            first_start[index] = k;
        },
        threads);
    first_start[used] = count;
    for (std::size_t c = used; c-- > 0;) {
        if (first_start[c] >= std::min(count, (c + 1) * chunk)) first_start[c] = first_start[c + 1];
    }
    platform::run_job(
        workers, used,
        [&](std::size_t index, unsigned) {
            const std::uint64_t end = first_start[index + 1];
            for (std::uint64_t k = first_start[index]; k < end;) k = order_equal_run(table, end, rule, k);
        },
        threads);
}

}  // namespace order
