// Merging k sorted sequences into one order, written once for every merge of the program: the
// loser tree that picks each next element, the rule by which elements of equal keys are kept,
// and the splitter search that cuts the sequences into slices of the key order, so that each
// worker merges slices of its own and the slices, laid end to end, are the whole merge.
//
// Each caller brings its sequences through a small interface, a template parameter inlined into
// the hot loops (nothing is called through a pointer here):
//   the loser tree's Sequences: bool done(std::size_t s) const (s has no current element) and
//     int compare(std::size_t a, std::size_t b) const (the current elements of a and b, neither
//     done: <0, 0 or >0 by key);
//   the splitter search's Source: a type `sample` with a member `place` (a sequence_place),
//     int compare_samples(const sample&, const sample&) const by key, and
//     bool find_bound(const sample& splitter, std::size_t sequence, unsigned worker,
//     std::uint64_t* found): where the splitter falls in the sequence, by goes_before_splitter;
//     false when it could not be told (the caller keeps why), which ends the search.
// Ties: the merge puts equal keys in sequence order, the earlier sequence first, and within a
// sequence in its own order: the stable order of one sort of all the elements. The slices keep
// that order (equal_keys::in_sequence_order) or put all elements of one key, from every
// sequence, in one slice (equal_keys::in_one_slice), for a merge that must meet them together.
// Reports failure by result; nothing prints, nothing is allocated.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/workers.h"

namespace order {

// The element a before b in the merge: a sequence that has ended never goes first; equal keys go
// in sequence order.
template <class Sequences>
inline bool goes_first(const Sequences& sequences, std::size_t a, std::size_t b) {
    if (sequences.done(a)) return false;
    if (sequences.done(b)) return true;
    const int verdict = sequences.compare(a, b);
    return verdict != 0 ? verdict < 0 : a < b;
}

// The loser tree over `count` sequences: its leaves are nodes count .. 2 count - 1 (sequence s at
// node count + s), each inner node 1 .. count - 1 keeps in losers[node] the loser of the match
// below it. Builds it from the sequences' current elements and returns the winner; `losers`
// holds `count` entries.
template <class Sequences>
std::size_t build_loser_tree(const Sequences& sequences, std::size_t count, std::size_t* losers, std::size_t node = 1) {
    if (count < 2) return 0;
    if (node >= count) return node - count;
    const std::size_t left = build_loser_tree(sequences, count, losers, 2 * node);
    const std::size_t right = build_loser_tree(sequences, count, losers, 2 * node + 1);
    if (goes_first(sequences, left, right)) {
        losers[node] = right;
        return left;
    }
    losers[node] = left;
    return right;
}

// After the winner has moved on to its next element: that element plays its way up against the
// losers on its path, and the new winner is returned.
template <class Sequences>
inline std::size_t replay_loser_tree(const Sequences& sequences, std::size_t count, std::size_t* losers,
                                     std::size_t winner) {
    for (std::size_t node = (winner + count) / 2; node >= 1; node /= 2) {
        if (goes_first(sequences, losers[node], winner)) std::swap(losers[node], winner);
    }
    return winner;
}

// Merges the sequences from their current elements on: take(s) hands on sequence s's current
// element and moves s to its next (the sequences change through it, never through the tree),
// false to stop (a failure the caller keeps). True once every
// sequence is done. `count` is at least 1.
template <class Sequences, class Take>
bool merge_sequences(const Sequences& sequences, std::size_t count, std::size_t* losers, Take&& take) {
    std::size_t winner = build_loser_tree(sequences, count, losers);
    while (!sequences.done(winner)) {
        if (!take(winner)) return false;
        winner = replay_loser_tree(sequences, count, losers, winner);
    }
    return true;
}

// How a slice bound treats the elements whose key equals the splitter's.
enum class equal_keys {
    in_sequence_order,  // those of earlier sequences, and of the splitter's own before it, go before
    in_one_slice,       // none go before: every element of one key falls in the same slice
};

// Where an element (or a sample) stands: its sequence and its place in it, which rises along it.
struct sequence_place {
    std::size_t sequence = 0;
    std::uint64_t position = 0;
};

// Whether the element at `element`, whose key compares with the splitter's as `verdict`, goes
// before the splitter taken at `splitter`. Under in_sequence_order the splitter is a point of
// the merge's own order (key, then sequence, then place), so each slice holds what the merge of
// the whole would put there.
constexpr bool goes_before_splitter(int verdict, sequence_place element, sequence_place splitter, equal_keys rule) {
    if (verdict != 0) return verdict < 0;
    if (rule == equal_keys::in_one_slice) return false;
    return element.sequence != splitter.sequence ? element.sequence < splitter.sequence
                                                 : element.position < splitter.position;
}

// The first of [low, high) that does not go before, where goes_before(index, &before) tells of
// element `index` (true on a prefix of the range) and returns false when it cannot: then false
// and *found untouched.
template <class Probe>
bool first_not_before(std::uint64_t low, std::uint64_t high, Probe&& goes_before, std::uint64_t* found) {
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        bool before = false;
        if (!goes_before(middle, &before)) return false;
        if (before) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    *found = low;
    return true;
}

// Cuts `sequences` sequences into `slices` slices at splitters chosen from `sampled` samples:
// sorts the samples by key, then by place, takes every (sampled / slices)-th as a splitter and
// has source.find_bound place each in every sequence, on up to `threads` workers. bounds is
// (slices + 1) x sequences, bounds[slice * sequences + s] where `slice` begins in sequence s;
// rows 0 and `slices` (the sequences' ends) are the caller's. With no samples the last slice
// takes everything. A bound found below the one before
// it (a sequence that strays from the order its keys say) is raised to it, so that no slice ends
// before it begins. False, the bounds unfinished, once a find_bound has failed.
template <class Source>
bool cut_at_splitters(Source& source, typename Source::sample* samples, std::size_t sampled, std::size_t slices,
                      std::size_t sequences, std::uint64_t* bounds, platform::worker_pool& workers, unsigned threads) {
    using sample = typename Source::sample;
    std::sort(samples, samples + sampled, [&source](const sample& a, const sample& b) {
        const int verdict = source.compare_samples(a, b);
        if (verdict != 0) return verdict < 0;
        return a.place.sequence != b.place.sequence ? a.place.sequence < b.place.sequence
                                                    : a.place.position < b.place.position;
    });
    if (slices < 2 || sequences == 0) return true;
    if (sampled == 0) {
        // Nothing to cut at: the last slice takes all.
        for (std::size_t slice = 1; slice < slices; ++slice) std::copy(bounds, bounds + sequences, bounds + slice * sequences);
        return true;
    }
    std::atomic<bool> failed{false};
    platform::run_job(
        workers, (slices - 1) * sequences,
        [&](std::size_t unit, unsigned worker) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::size_t slice = unit / sequences + 1;
            const std::size_t s = unit % sequences;
            std::uint64_t found = 0;
            if (source.find_bound(samples[slice * sampled / slices], s, worker, &found)) {
                bounds[slice * sequences + s] = found;
            } else {
                failed.store(true, std::memory_order_relaxed);
            }
        },
        threads);
    if (failed.load()) return false;
    for (std::size_t slice = 1; slice < slices; ++slice) {
        for (std::size_t s = 0; s < sequences; ++s) {
            std::uint64_t& at = bounds[slice * sequences + s];
            at = std::max(at, bounds[(slice - 1) * sequences + s]);
        }
    }
    return true;
}

}  // namespace order
