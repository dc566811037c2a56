// Sorted runs: the input cut into chunks that fit the memory budget, each cut into lines and
// sorted by the engine on all threads, in a line table that keeps its lines in input order, then
// written, in the output's format (every line followed by CR LF), one after another into one
// unnamed temporary file. An input that ends within its first chunk is handed back sorted instead,
// for the in-memory path's writer. Progress is announced through the caller's callback; nothing
// prints. Reports failure by result; the output is never touched here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "external/input.h"
#include "external/temporary_storage.h"
#include "lines/line_store.h"
#include "platform/platform.h"

namespace external {

struct run {
    std::uint64_t offset = 0;  // of its first byte in the storage file
    std::uint64_t size = 0;
};

struct run_set {
    platform::file storage;  // unnamed: gone with the process
    run* list = nullptr;     // in input order: equal lines of two runs belong in this order
    std::size_t count = 0;
    std::size_t capacity = 0;
    std::uint64_t end = 0;  // bytes of the storage file in use
};

// Appends a run to the list. Fails only for lack of memory.
bool add_run(run_set& runs, run added);

// Closes the storage and frees the list. Copes with a set never filled.
void release_runs(run_set& runs);

// The steps of a run as the user sees them, each announced once, in this order.
enum class phase { reading, counting, allocating, pointers, sorting, saving };

struct progress {
    void (*announce)(void* context, phase step) = nullptr;
    void* context = nullptr;
};

struct chunk_settings {
    std::uint64_t chunk_bytes = 0;   // text, line table and NUL map of one chunk
    std::uint64_t engine_bytes = 0;  // the most the sort engine may take beside a chunk
    unsigned sort_flags = 0;
    const temporary_folder* folder = nullptr;
    progress shown;
};

enum class chunk_result {
    whole_input,     // the input ended within the first chunk: `whole` holds it, sorted
    runs_written,    // `runs` holds two or more sorted runs, or one
    read_failed,     // reading the input failed
    memory_failed,   // not even the least chunk could be had
    no_space,        // the folder's free space cannot hold the runs
    write_failed,    // creating, reserving or writing the storage failed
};

// Reads `in` to its end chunk by chunk, cutting and sorting each in `whole`, an empty line store.
// On whole_input, `whole` holds the text, its table sorted and the input file (which it now
// owns), as the in-memory path leaves it before writing; `*lines` counts every line sorted. On any
// other result `whole` holds nothing again and the input is left open for the caller.
chunk_result sort_into_runs(input& in, const chunk_settings& settings, platform::worker_pool& workers,
                            lines::line_store* whole, run_set* runs, std::uint64_t* lines);

}  // namespace external
