#include "lines/block_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lines/line_format.h"
#include "platform/growing_arrays.h"

namespace lines {

namespace {

void wait_for_turn(unit_output& out) {
    if (out.holding_turn) return;
    std::atomic<std::uint64_t>& turn = out.job->turn;
    for (std::uint64_t now = turn.load(); now != out.unit; now = turn.load()) turn.wait(now);
    out.holding_turn = true;
    if (out.job->unit_places != nullptr && !out.job->known_places) out.job->unit_places[out.unit] = out.job->position;
}

// The write of a unit that needs no turn. Two at a time: one in the kernel, which writes a file
// one call at a time, and one ready to follow. All of them at once spun on the file's lock in the
// kernel (a 2 GiB sort in chunks on 15 threads went from 2.1 s to as much as 7.5 s, 44 s of it
// system time); one at a time left the kernel idle at each handover (3.0 s). A file in stripes
// keeps that limit for each of its parts.
bool write_at_own_place(block_job& job, const void* bytes, std::uint64_t size, std::uint64_t offset) {
    if (job.file.stripes != nullptr) return platform::write_all_at(job.file, bytes, size, offset);
    job.writers.acquire();
    const bool written = platform::write_all_at(job.file, bytes, size, offset);
    job.writers.release();
    return written;
}

bool sink_takes_bytes(const block_job& job) { return job.sink != nullptr && !job.sink->beside_file; }

// Shows a sink beside the file, if any, `size` bytes of the unit from `unit_offset` of it.
bool show_sink(const unit_output& out, const void* bytes, std::uint64_t size, std::uint64_t unit_offset, bool line_start) {
    const block_sink* sink = out.job->sink;
    return sink == nullptr || sink->put(sink->context, out.unit, unit_offset, static_cast<const char*>(bytes), size, line_start);
}

// Writes bytes of the unit where they belong; after a failure of the job, nothing.
bool put_bytes(unit_output& out, const void* bytes, std::uint64_t size, bool line_start) {
    block_job& job = *out.job;
    if (size == 0) return !job.failed.load(std::memory_order_relaxed);
    if (job.failed.load(std::memory_order_relaxed)) return false;
    bool written = false;
    if (sink_takes_bytes(job)) {
        // No turn: the sink packs on every worker at once, and the unit's place comes with settle.
        written = job.sink->put(job.sink->context, out.unit, out.written, static_cast<const char*>(bytes), size, line_start);
    } else if (!show_sink(out, bytes, size, out.written, line_start)) {
        written = false;
    } else if (job.known_places) {
        written = write_at_own_place(job, bytes, size, job.unit_places[out.unit] + out.written);
    } else {
        wait_for_turn(out);
        written = job.at_offsets ? platform::write_all_at(job.file, bytes, size, job.position)
                                 : platform::write_all(job.file, bytes, size);
        job.position += size;
    }
    out.written += size;
    if (!written) {
        job.failed.store(true);
        return false;
    }
    platform::add_progress(job.meter, size);
    return true;
}

bool flush(unit_output& out) {
    const std::uint64_t size = out.used;
    out.used = 0;
    out.written -= size;  // put_bytes counts them again as they go out
    return put_bytes(out, out.block, size, true);
}

}  // namespace

bool add_line_start(line_starts& starts, std::uint64_t offset) {
    if (!platform::room_for_one_more(starts.at, starts.capacity, starts.count, 64)) {
        starts.short_of_room = true;
        return false;
    }
    starts.at[starts.count++] = offset;
    return true;
}

void release_line_starts(line_starts& starts) {
    std::free(starts.at);
    starts = line_starts{};
}

bool begin_block_job(block_job& job, std::uint64_t units) {
    job.turn.store(0);
    job.position = job.offset;
    job.failed.store(false);
    job.units = units;
    job.unit_logs = nullptr;
    job.unit_places = nullptr;
    const bool places_needed = job.log != nullptr || job.known_places || job.sink != nullptr;
    if (!places_needed || units == 0) return true;
    job.unit_places = static_cast<std::uint64_t*>(std::calloc(units, sizeof(std::uint64_t)));
    if (job.log != nullptr) job.unit_logs = static_cast<line_starts*>(std::calloc(units, sizeof(line_starts)));
    if (job.unit_places == nullptr || (job.log != nullptr && job.unit_logs == nullptr)) {
        std::free(job.unit_places);
        std::free(job.unit_logs);
        job.unit_places = nullptr;
        job.unit_logs = nullptr;
        if (job.log != nullptr) job.log->short_of_room = true;
        return false;
    }
    return true;
}

unit_output begin_unit(block_job& job, std::uint64_t unit, char* block, std::uint64_t capacity, std::uint64_t place) {
    unit_output out;
    out.job = &job;
    out.unit = unit;
    out.block = block;
    out.capacity = capacity;
    if (job.known_places) job.unit_places[unit] = place;
    return out;
}

namespace {

// Logs the start of a line of `length` content bytes about to be put, where the log wants it.
void log_line_start(unit_output& out, std::uint64_t length) {
    block_job& job = *out.job;
    if (job.unit_logs == nullptr) return;
    const std::uint64_t start = out.written;
    if (!out.logged_any || start - out.last_logged >= line_start_spacing || length + 2 >= line_start_spacing) {
        if (!add_line_start(job.unit_logs[out.unit], start)) job.log->short_of_room = true;
        out.logged_any = true;
        out.last_logged = start;
    }
}

}  // namespace

bool put_line_from(unit_output& out, std::uint64_t length, piece_filler fill, void* context) {
    log_line_start(out, length);
    if (!flush(out)) return false;
    for (std::uint64_t at = 0; at < length;) {
        const std::uint64_t size = std::min(out.capacity, length - at);
        if (!fill(context, out.block, at, size)) return false;
        if (!put_bytes(out, out.block, size, at == 0)) return false;
        at += size;
    }
    // Straight out, not gathered: a block gathered always begins a line.
    const line_format& format = out.job->format;
    return put_bytes(out, format.written_end, format.written_end_bytes, length == 0);
}

bool put_line(unit_output& out, const char* line, std::uint64_t length) {
    block_job& job = *out.job;
    log_line_start(out, length);
    const line_format& format = job.format;
    const unsigned end_bytes = format.written_end_bytes;
    if (out.used + length + end_bytes > out.capacity && !flush(out)) return false;
    if (length + end_bytes > out.capacity) {
        return put_bytes(out, line, length, true) && put_bytes(out, format.written_end, end_bytes, false);
    }
    char* to = out.block + out.used;
    std::memcpy(to, line, static_cast<std::size_t>(length));
    to[length] = format.written_end[0];
    if (end_bytes == 2) to[length + 1] = format.written_end[1];
    out.used += length + end_bytes;
    out.written += length + end_bytes;
    return true;
}

void end_unit(unit_output& out) {
    block_job& job = *out.job;
    if (job.known_places) {
        (void)flush(out);
        return;
    }
    // In a file, a unit whose bytes are all gathered only needs the turn to learn its place: it
    // hands the turn on first and writes after, so that the writes of many units overlap (one
    // at a time, they took 0.23 s of a 0.35 s in-memory sort of 512 MiB on 15 threads).
    const bool write_after_turn = !sink_takes_bytes(job) && job.at_offsets && !out.holding_turn && out.used > 0;
    std::uint64_t place = 0;
    if (!write_after_turn) (void)flush(out);
    // In turn order every unit hands the turn on, even after a failure, so no later one waits
    // forever.
    wait_for_turn(out);
    // A sink's units take their places in turn order, all of a unit at once.
    if (sink_takes_bytes(job)) job.position += out.written;
    if (write_after_turn) {
        place = job.position;
        job.position += out.used;
    }
    job.turn.store(out.unit + 1);
    job.turn.notify_all();
    if (!write_after_turn || job.failed.load(std::memory_order_relaxed)) return;
    const bool written = show_sink(out, out.block, out.used, out.written - out.used, true) &&
                         write_at_own_place(job, out.block, out.used, place);
    if (!written) {
        job.failed.store(true);
        return;
    }
    platform::add_progress(job.meter, out.used);
}

bool end_block_job(block_job& job) {
    if (job.sink != nullptr && job.unit_places != nullptr) job.sink->settle(job.sink->context, job.unit_places, job.units);
    bool room = true;
    if (job.unit_logs != nullptr) {
        for (std::uint64_t u = 0; u < job.units; ++u) {
            const line_starts& logged = job.unit_logs[u];
            for (std::size_t i = 0; i < logged.count && room; ++i) {
                room = add_line_start(*job.log, job.unit_places[u] + logged.at[i]);
            }
            std::free(logged.at);
        }
    }
    std::free(job.unit_logs);
    std::free(job.unit_places);
    job.unit_logs = nullptr;
    job.unit_places = nullptr;
    return !job.failed.load();
}

}  // namespace lines
