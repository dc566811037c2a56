#include "run/run.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lines/line_store.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "output/plan.h"
#include "output/replacement.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "run/command_line.h"
#include "run/progress_display.h"

namespace run {

namespace {

// Where progress lines, warnings and messages go: standard output, unless the sorted lines go
// there, which then holds nothing else.
std::FILE* messages = stdout;

// Prints one of the run's lines, after taking the live progress line off the terminal.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    erase_progress_line();
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(messages, format, arguments);
    va_end(arguments);
}

// Prints the line that begins a step and starts its progress count of `total` units.
void begin_step(const char* line, const char* name, std::uint64_t total, bool in_lines = false) {
    enter_step(name, total, in_lines);
    say("%s", line);
}

bool write_sorted_lines(void* store, platform::file into, bool at_offsets) {
    return lines::write_lines(*static_cast<lines::line_store*>(store), into, at_offsets);
}

bool write_old_input(void* store, platform::file into) {
    return lines::write_original_content(*static_cast<lines::line_store*>(store), into);
}

void print_usage() {
    say("Usage:\n");
    say("rowsift [-flags] inputfilename outputfilename\n");
    say(" -i ignore case\n");
    say(" -fx first column to sort on\n");
    say(" -lx last column to sort on\n");
    say("  outputfilename may be the same as inputfilename in which case\n");
    say("  the sorted file will replace the inputfile\n\n");
    say("  Version 1.00 32bit\n");
}

// Every failure ends the run here: the store is released whatever step it reached (which closes
// the input), then the message, then the usage text where the failure calls for it.
int fail(lines::line_store& store, const char* message, bool with_usage) {
    lines::release_line_store(store);
    say("%s", message);
    if (with_usage) print_usage();
    return 1;
}

// Loads, sorts and writes one file; returns the exit status.
int sort_file(const command_line& settings, platform::worker_pool& workers, std::time_t start_time) {
    lines::line_store store;
    store.workers = &workers;
    switch (lines::open_input_file(store, settings.input_name)) {
        case lines::open_result::ok: break;
        case lines::open_result::open_failed: return fail(store, "Failed to open input file!\n", true);
        case lines::open_result::size_failed: return fail(store, "Failed to get filestatus of input file!\n", true);
        case lines::open_result::buffer_failed:
            return fail(store, "Failed to allocate enough memory to load file!\n", true);
    }
    enter_step("Reading", store.file_size, false);
    say("Reading %s...\n", settings.input_name);
    if (!lines::read_input_file(store)) return fail(store, "Failed to read input file!\n", true);

    begin_step("Counting...\n", "Counting", store.file_size);
    const std::uint64_t count = lines::count_line_ends(store);

    begin_step("Allocating...\n", "Allocating", 0);
    if (!lines::allocate_line_table(store, count)) {
        return fail(store, "Cannot allocate enough memory for pointers!\n", false);
    }

    begin_step("Pointers...\n", "Pointers", store.file_size);
    lines::index_lines(store);

    begin_step("Sorting...\n", "Sorting", store.line_count, true);
    order::sort_lines(store.line_table, store.line_count, settings.sort_flags, workers, store.has_nul_bytes);

    // Nothing on disk changes before this point. Then, while a regular file is being replaced,
    // Ctrl-C, SIGTERM, SIGHUP and SIGQUIT wait until the name holds the whole new file (or the
    // whole old one). A pipe or a device has no old content to keep, and a reader that stops
    // reading must not make the run impossible to stop; nor must the wait for a FIFO's reader or
    // for another run's lock.
    output::plan planned;
    output::destination destination;
    if (!output::plan_replacement(settings.output_name, store.input, lines::output_size(store), &planned) ||
        !output::open_destination(planned, &destination)) {
        return fail(store, "Could not open output file!\n", true);
    }
    const bool hold_signals = output::changes_a_file(planned);
    if (hold_signals) platform::hold_stop_signals();
    begin_step("Saving...\n", "Saving", lines::output_size(store));
    const output::content sorted{lines::output_size(store), &store, write_sorted_lines, write_old_input};
    const bool written = output::put_in_place(destination, sorted);
    if (hold_signals) platform::release_stop_signals();
    if (!written) return fail(store, "Failed to write output file!\n", false);
    const std::uint64_t line_count = store.line_count;
    lines::release_line_store(store);
    stop_progress_display();

    const std::time_t end_time = std::time(nullptr);
    if (line_count != 0) {
        say("Time to sort %llu lines was %lld seconds\n", static_cast<unsigned long long>(line_count),
                     static_cast<long long>(end_time - start_time));
    }
    return 0;
}

}  // namespace

int run_rowsift(int argc, const char* const* argv) {
    const std::time_t start_time = std::time(nullptr);
    platform::keep_standard_descriptors_open();
    // A reader of the progress lines that goes away must not cost the sort; the lines it misses
    // are dropped.
    platform::ignore_broken_pipes();
    // A pipe or a log should show each phase as it begins, not all of them at the end.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (argc < 2) {
        print_usage();
        return 0;
    }
    // Exactly one of these alone; anything else is read as always, so that no file name or
    // option group that worked before changes meaning.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_usage();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("rowsift %s\n", ROWSIFT_VERSION);
        return 0;
    }
    const command_line settings = read_command_line(argc, argv);
    if (platform::names_standard_output(settings.output_name)) messages = stderr;
    say("%s", settings.warnings.c_str());
    order::first_column = settings.first_column;
    order::key_length = settings.key_length;

    start_progress_display();
    // One pool of worker threads serves every parallel step of the run; its helpers start with
    // the first step that has work for them.
    platform::worker_pool workers;
    platform::open_workers(workers, platform::usable_cpu_count());
    const int status = sort_file(settings, workers, start_time);
    stop_progress_display();
    platform::close_workers(workers);
    return status;
}

}  // namespace run
