/*
 * Concatenates inputs through a pipe, using a heap-allocated record shared by the caller and one
 * copying thread. The thread sets the record's failure fields without a lock, and finish_joining
 * reads them only after joining the thread. Each successful start therefore needs one finish,
 * which also frees the record and its copy block.
 */
#include "platform/joined_inputs.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "platform/threads.h"

namespace platform {

namespace {

constexpr std::size_t copy_block_bytes = std::size_t{1} << 20;

struct joining {
    const file* inputs = nullptr;
    std::size_t count = 0;
    char line_end = '\n';
    file write_end;
    pthread_t thread{};
    std::size_t failed_input = 0;
    int error = 0;
    bool failed = false;
    char* block = nullptr;
};

// Copies every input, then closes the write end: the reader's end of the stream.
void copy_all(joining& j) {
    for (std::size_t i = 0; i < j.count && !j.failed; ++i) {
        // Starting out as the line end means an empty input adds nothing. With '\n', inputs "a\nb"
        // and "c" come out as "a\nb\nc\n".
        char last = j.line_end;
        for (;;) {
            std::uint64_t got = 0;
            if (!read_some(j.inputs[i], j.block, copy_block_bytes, &got)) {
                j.failed = true;
                j.failed_input = i;
                // errno belongs to this thread, so its value is kept for the one that calls
                // finish_joining.
                j.error = errno;
                break;
            }
            if (got == 0) break;
            last = j.block[got - 1];
            // A reader that has gone (it failed, or needs no more) ends the copying.
            if (!write_all(j.write_end, j.block, got)) return;
        }
        if (!j.failed && last != j.line_end && !write_all(j.write_end, &j.line_end, 1)) return;
    }
}

void* copy_inputs(void* argument) {
    auto& j = *static_cast<joining*>(argument);
    copy_all(j);
    // Reached after a failed read too: with the write end left open, the reader would wait for
    // more instead of seeing the end.
    close_file(j.write_end);
    return nullptr;
}

}  // namespace

bool start_joining(const file* inputs, std::size_t count, char line_end, joined_inputs* joined) {
    auto* j = new (std::nothrow) joining;
    if (j == nullptr) return false;
    // Only the pointer is kept, so the caller's array must outlive the copying thread.
    j->inputs = inputs;
    j->count = count;
    j->line_end = line_end;
    j->block = static_cast<char*>(std::malloc(copy_block_bytes));
    int ends[2];
    if (j->block == nullptr || pipe2(ends, O_CLOEXEC) != 0) {
        std::free(j->block);
        delete j;
        return false;
    }
    j->write_end.descriptor = ends[1];
    if (!start_thread_without_signals(&j->thread, copy_inputs, j, nullptr, 0)) {
        close(ends[0]);
        close(ends[1]);
        std::free(j->block);
        delete j;
        return false;
    }
    joined->read_end.descriptor = ends[0];
    joined->state = j;
    return true;
}

bool finish_joining(joined_inputs& joined, std::size_t* failed_input, int* error) {
    auto* j = static_cast<joining*>(joined.state);
    if (j == nullptr) return false;
    // Closing the read end first lets a copy still writing into a full pipe fail and stop.
    close_file(joined.read_end);
    joined.read_end = file{};
    pthread_join(j->thread, nullptr);
    const bool whole = !j->failed;
    *failed_input = j->failed_input;
    *error = j->error;
    std::free(j->block);
    delete j;
    // A second call then finds null and returns false, leaving both outputs alone.
    joined.state = nullptr;
    return whole;
}

}  // namespace platform
