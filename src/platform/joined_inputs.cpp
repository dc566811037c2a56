/*
 * Runs several inputs together into one pipe from a background thread. start_joining allocates the
 * shared joining record and hands it to copy_inputs on that thread; copy_all then takes the inputs
 * in order and copy_one moves the bytes of each. The thread writes the failure and the places
 * without a lock, so the caller may read them only once finish_joining has waited for it. Every
 * successful start_joining needs a finish_joining, which frees the record.
 */
#include "platform/joined_inputs.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "platform/standard_streams.h"
#include "platform/threads.h"

namespace platform {

namespace {

constexpr std::size_t copy_block_bytes = std::size_t{1} << 20;

struct joining {
    const std::string* names = nullptr;
    std::size_t count = 0;
    char line_end = '\n';
    inode_place* places = nullptr;
    file write_end;
    pthread_t thread{};
    joined_failure failure;
    char* block = nullptr;
};

enum class copy_end { whole, not_read, reader_gone };

// Copies one open input to the write end, ending its last line.
copy_end copy_one(joining& j, file input, int* error) {
    // Starting from the line end makes an empty input add nothing: inputs holding "a", "" and
    // "b\n" come out as "a\nb\n".
    char last = j.line_end;
    for (;;) {
        std::uint64_t got = 0;
        if (!read_some(input, j.block, copy_block_bytes, &got)) {
            *error = errno;
            return copy_end::not_read;
        }
        if (got == 0) break;
        last = j.block[got - 1];
        if (!write_all(j.write_end, j.block, got)) return copy_end::reader_gone;
    }
    if (last != j.line_end && !write_all(j.write_end, &j.line_end, 1)) return copy_end::reader_gone;
    return copy_end::whole;
}

void fail_at(joining& j, std::size_t input, joined_fault fault, int error) {
    j.failure.fault = fault;
    j.failure.input = input;
    j.failure.error = error;
}

// Opens, copies and closes every input in turn, then closes the write end: the reader's end of
// the stream. A reader that has gone (it failed, or needs no more) ends the copying.
void copy_all(joining& j) {
    for (std::size_t i = 0; i < j.count; ++i) {
        const bool standard = j.names[i] == "-";
        file input{0};
        int error = 0;
        if (standard) {
            if (is_placeholder(input)) return fail_at(j, i, joined_fault::not_read, EBADF);
            widen_pipe(input);
        } else {
            input_kind kind{};
            if (!open_input_reporting(j.names[i].c_str(), &input, &kind, &error)) {
                return fail_at(j, i, joined_fault::not_opened, error);
            }
        }
        (void)find_inode_place(input, &j.places[i]);
        const copy_end end = copy_one(j, input, &error);
        if (!standard) close_file(input);
        if (end == copy_end::not_read) return fail_at(j, i, joined_fault::not_read, error);
        // A reader that stops early is no input's fault: the failure stays at none, and
        // finish_joining returns true.
        if (end == copy_end::reader_gone) return;
    }
}

void* copy_inputs(void* argument) {
    auto& j = *static_cast<joining*>(argument);
    copy_all(j);
    // Closed after a failure too, or the reader would wait forever for the end. The reader
    // therefore sees the same end of stream either way, and only finish_joining's result tells a
    // full stream from one cut short.
    close_file(j.write_end);
    return nullptr;
}

}  // namespace

bool start_joining(const std::string* names, std::size_t count, char line_end, inode_place* places,
                   joined_inputs* joined, int* error) {
    auto* j = new (std::nothrow) joining;
    if (j == nullptr) {
        *error = ENOMEM;
        return false;
    }
    j->names = names;
    j->count = count;
    j->line_end = line_end;
    j->places = places;
    j->block = static_cast<char*>(std::malloc(copy_block_bytes));
    int ends[2];
    *error = ENOMEM;
    if (j->block == nullptr || pipe2(ends, O_CLOEXEC) != 0) {
        // With the block in hand it was pipe2 that failed, so its errno replaces ENOMEM.
        if (j->block != nullptr) *error = errno;
        std::free(j->block);
        delete j;
        return false;
    }
    j->write_end.descriptor = ends[1];
    if (!start_thread_without_signals(&j->thread, copy_inputs, j, nullptr, 0)) {
        *error = EAGAIN;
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

bool finish_joining(joined_inputs& joined, joined_failure* failure) {
    auto* j = static_cast<joining*>(joined.state);
    // Nothing was started, or it was finished already; *failure is left untouched.
    if (j == nullptr) return false;
    // Closing the read end first lets a copy still writing into a full pipe fail and stop.
    close_file(joined.read_end);
    joined.read_end = file{};
    // The thread uses the block and the failure until it ends, so both wait for this join.
    pthread_join(j->thread, nullptr);
    *failure = j->failure;
    std::free(j->block);
    delete j;
    joined.state = nullptr;
    return failure->fault == joined_fault::none;
}

}  // namespace platform
