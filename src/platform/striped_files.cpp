#include "platform/striped_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/temporary_files.h"
#include "platform/threads.h"

namespace platform {

namespace {

// Writes into one part at once at most: more spin on its lock in the kernel and slow every
// writer (15 at once into one file took a 2 GiB sort in chunks from 2.1 s to as much as 7.5 s).
constexpr int most_writes_per_part = 2;

// Descriptors a striped file leaves unused under the open-file limit, for the files a run opens
// after it.
constexpr std::uint64_t descriptors_left_free = 64;

// The stack of a thread that only closes a part: the work is the kernel's.
constexpr std::size_t closing_stack_bytes = std::size_t{64} << 10;

file part(const file_stripes& stripes, unsigned index) { return file{stripes.descriptors[index], nullptr}; }

struct part_closing {
    file part;
    bool closed = false;
};

void* close_part(void* argument) {
    auto* closing = static_cast<part_closing*>(argument);
    closing->closed = close_file(closing->part);
    return nullptr;
}

// Where the byte at `offset` of the whole lies: its part, and its offset in the part.
struct place {
    unsigned part = 0;
    std::uint64_t offset = 0;
    std::uint64_t left_in_stripe = 0;
};

place place_of(const file_stripes& stripes, std::uint64_t offset) {
    const std::uint64_t stripe = offset / stripes.stripe_bytes;
    const std::uint64_t within = offset % stripes.stripe_bytes;
    return place{static_cast<unsigned>(stripe % stripes.count), stripe / stripes.count * stripes.stripe_bytes + within,
                 stripes.stripe_bytes - within};
}

void enter_part(std::atomic<int>& writing) {
    for (int now = writing.load();;) {
        if (now < most_writes_per_part) {
            if (writing.compare_exchange_weak(now, now + 1)) return;
            continue;
        }
        writing.wait(now);
        now = writing.load();
    }
}

void leave_part(std::atomic<int>& writing) {
    writing.fetch_sub(1);
    writing.notify_one();
}

}  // namespace

bool create_striped_file(const char* const* folders, unsigned folder_count, unsigned parts, std::uint64_t stripe_bytes,
                         file* created, unsigned* failed_folder) {
    if (folder_count == 0) return false;
    auto* stripes = new (std::nothrow) file_stripes;
    if (stripes == nullptr) return false;
    stripes->stripe_bytes = stripe_bytes == 0 ? 1 : stripe_bytes;
    parts = std::clamp(parts, 1u, most_file_stripes);
    // The parts every folder must take one of.
    const unsigned owed = std::min(parts, folder_count);
    const std::uint64_t descriptor_limit = open_file_limit();
    while (stripes->count < parts) {
        const unsigned in = stripes->count % folder_count;
        file made;
        if (!create_unnamed_file(folders[in], &made)) {
            if (stripes->count < owed) {
                const int reason = errno;
                close_striped(stripes);
                errno = reason;
                *failed_folder = in;
                return false;
            }
            break;
        }
        // A part beyond the first must not take a descriptor that a later file of the run (the
        // output, another storage) may need: the parts only speed the writes up.
        if (stripes->count > 0 && static_cast<std::uint64_t>(made.descriptor) + descriptors_left_free >= descriptor_limit) {
            close_file(made);
            break;
        }
        stripes->descriptors[stripes->count++] = made.descriptor;
    }
    *created = file{stripes->descriptors[0], stripes};
    return true;
}

bool read_striped(const file_stripes& stripes, char* into, std::uint64_t size, std::uint64_t offset, std::uint64_t* got) {
    std::uint64_t done = 0;
    while (done < size) {
        const place at = place_of(stripes, offset + done);
        const std::uint64_t want = std::min(size - done, at.left_in_stripe);
        std::uint64_t came = 0;
        const bool read = read_at(part(stripes, at.part), into + done, want, at.offset, &came);
        done += came;
        if (!read) {
            *got = done;
            return false;
        }
        if (came < want) {
            // A part ends here: the whole ends too, unless another part holds bytes further on,
            // which leaves a hole that reads as zeros, as a plain file's would.
            std::uint64_t whole = 0;
            if (!size_of_striped(stripes, &whole)) {
                *got = done;
                return false;
            }
            const std::uint64_t hole = std::min(want - came, whole > offset + done ? whole - offset - done : 0);
            std::memset(into + done, 0, static_cast<std::size_t>(hole));
            done += hole;
            if (hole < want - came) break;
        }
    }
    *got = done;
    return true;
}

bool write_striped(file_stripes& stripes, const char* bytes, std::uint64_t size, std::uint64_t offset) {
    std::uint64_t done = 0;
    while (done < size) {
        const place at = place_of(stripes, offset + done);
        const std::uint64_t piece = std::min(size - done, at.left_in_stripe);
        enter_part(stripes.writing[at.part]);
        const bool written = write_all_at(part(stripes, at.part), bytes + done, piece, at.offset);
        // Writes run on several threads at once: the first failure's reason is kept for the file.
        const int error = written ? 0 : errno;
        leave_part(stripes.writing[at.part]);
        if (!written) {
            int none = 0;
            stripes.write_error.compare_exchange_strong(none, error);
            return false;
        }
        done += piece;
    }
    return true;
}

bool release_striped(const file_stripes& stripes, std::uint64_t offset, std::uint64_t size) {
    // The stripes of one part within the range lie one after another in that part: one range each.
    std::uint64_t from[most_file_stripes] = {};
    std::uint64_t to[most_file_stripes] = {};
    bool any[most_file_stripes] = {};
    for (std::uint64_t at = offset, end = offset + size; at < end;) {
        const place here = place_of(stripes, at);
        const std::uint64_t piece = std::min(end - at, here.left_in_stripe);
        if (!any[here.part]) from[here.part] = here.offset;
        any[here.part] = true;
        to[here.part] = here.offset + piece;
        at += piece;
    }
    bool released = true;
    for (unsigned p = 0; p < stripes.count; ++p) {
        if (any[p] && !release_range(part(stripes, p), from[p], to[p] - from[p])) released = false;
    }
    return released;
}

bool size_of_striped(const file_stripes& stripes, std::uint64_t* size) {
    std::uint64_t whole = 0;
    for (unsigned p = 0; p < stripes.count; ++p) {
        std::uint64_t bytes = 0;
        if (!query_size(part(stripes, p), &bytes)) return false;
        if (bytes == 0) continue;
        // The part's last byte, and where it lies in the whole.
        const std::uint64_t last = bytes - 1;
        const std::uint64_t stripe = last / stripes.stripe_bytes * stripes.count + p;
        whole = std::max(whole, stripe * stripes.stripe_bytes + last % stripes.stripe_bytes + 1);
    }
    *size = whole;
    return true;
}

// Closing the last descriptor of a part frees its blocks, and a file system that discards blocks
// as they are freed (ext4 mounted with `discard` and no journal) waits for the device on each
// extent: the parts are closed at once, each on a thread of its own where one can be had, so
// that the waits overlap.
bool close_striped(file_stripes* stripes) {
    part_closing closings[most_file_stripes];
    pthread_t threads[most_file_stripes] = {};
    bool started[most_file_stripes] = {};
    for (unsigned p = 0; p < stripes->count; ++p) {
        closings[p].part = part(*stripes, p);
        // The caller's thread takes the first part itself.
        if (p > 0) started[p] = start_thread_without_signals(&threads[p], close_part, &closings[p], nullptr, closing_stack_bytes);
    }
    for (unsigned p = 0; p < stripes->count; ++p) {
        if (!started[p]) (void)close_part(&closings[p]);
    }
    bool closed = true;
    for (unsigned p = 0; p < stripes->count; ++p) {
        if (started[p]) (void)pthread_join(threads[p], nullptr);
        if (!closings[p].closed) closed = false;
    }
    delete stripes;
    return closed;
}

}  // namespace platform
