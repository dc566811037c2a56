#include "run/run.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "external/budget.h"
#include "external/input.h"
#include "external/merge.h"
#include "external/runs.h"
#include "external/temporary_storage.h"
#include "lines/line_store.h"
#include "order/rules.h"
#include "order/sort_engine.h"
#include "output/plan.h"
#include "output/replacement.h"
#include "platform/memory_limits.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "run/command_line.h"
#include "run/memory_setting.h"
#include "run/progress_display.h"

namespace run {

namespace {

// Where progress lines, warnings and messages go: standard output, unless the sorted lines go
// there, which then holds nothing else.
std::FILE* messages = stdout;

// Prints one of the run's lines in place of the live progress line.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    print_above_progress(messages, format, arguments);
    va_end(arguments);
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

// The message of a failure, then the usage text where the failure calls for it; the exit status.
int report_failure(const char* message, bool with_usage) {
    say("%s", message);
    if (with_usage) print_usage();
    return 1;
}

// A failure on the in-memory path: the store is released whatever step it reached (which closes
// the input) before the message.
int fail(lines::line_store& store, const char* message, bool with_usage) {
    lines::release_line_store(store);
    return report_failure(message, with_usage);
}

// Each of the six steps is shown once and in order, whichever path reaches it, and however often.
struct shown_steps {
    const char* input_name = nullptr;
    unsigned next = 0;  // the first step not yet shown
};

// `total` and `in_lines` are the live progress line's count for the step (0: no share shown).
void show(shown_steps& shown, external::phase step, std::uint64_t total = 0, bool in_lines = false) {
    static const char* const names[] = {"Reading", "Counting", "Allocating", "Pointers", "Sorting", "Saving"};
    for (; shown.next <= static_cast<unsigned>(step) && shown.next < 6; ++shown.next) {
        const bool this_step = shown.next == static_cast<unsigned>(step);
        enter_step(names[shown.next], this_step ? total : 0, this_step && in_lines);
        if (shown.next == 0) {
            say("Reading %s...\n", shown.input_name);
        } else {
            say("%s...\n", names[shown.next]);
        }
    }
}

void show_step(void* shown, external::phase step) { show(*static_cast<shown_steps*>(shown), step); }

void report_time(std::uint64_t line_count, std::time_t start_time) {
    stop_progress_display();
    const std::time_t end_time = std::time(nullptr);
    if (line_count != 0) {
        say("Time to sort %llu lines was %lld seconds\n", static_cast<unsigned long long>(line_count),
                    static_cast<long long>(end_time - start_time));
    }
}

// Writes a sorted store into the output and releases it; returns the exit status.
int save_in_memory(const command_line& settings, lines::line_store& store, shown_steps& shown, std::time_t start_time) {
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
    show(shown, external::phase::saving, lines::output_size(store));
    const output::content sorted{lines::output_size(store), &store, write_sorted_lines, write_old_input};
    const bool written = output::put_in_place(destination, sorted);
    if (hold_signals) platform::release_stop_signals();
    if (!written) return fail(store, "Failed to write output file!\n", false);
    const std::uint64_t line_count = store.line_count;
    lines::release_line_store(store);
    report_time(line_count, start_time);
    return 0;
}

// The runs' failures, in the user's words; memory short even for the least blocks reads as it
// does on the in-memory path.
int fail_runs(external::run_set& runs, const char* message, bool with_usage) {
    external::release_runs(runs);
    return report_failure(message, with_usage);
}

const char* merge_failure_message(external::merge_result result, bool into_output) {
    switch (result) {
        case external::merge_result::ok: break;
        case external::merge_result::read_failed: return "Failed to read temporary file!\n";
        case external::merge_result::memory_failed: return "Failed to allocate enough memory to load file!\n";
        case external::merge_result::write_failed: break;
    }
    return into_output ? "Failed to write output file!\n" : "Failed to write temporary file!\n";
}

// The merged runs as the output's content: its exact size and a writer that may be called again.
struct merged_content {
    external::run_set* runs;
    unsigned sort_flags;
    external::merge_plan plan;
    platform::worker_pool* workers;
    external::merge_result result = external::merge_result::ok;
    bool refused = false;  // the output is the input, and no copy can be kept while it is overwritten
};

bool write_merged(void* context, platform::file into, bool at_offsets) {
    merged_content& content = *static_cast<merged_content*>(context);
    if (content.refused) return false;
    content.result = external::merge_runs(*content.runs, 0, content.runs->count, external::merge_target{into, 0, at_offsets},
                                          content.sort_flags, content.plan, *content.workers);
    return content.result == external::merge_result::ok;
}

// Puts the merged runs in place along the output's route, as the in-memory path puts its lines.
// The runs hold the only copy of the input's lines, so the input is never overwritten without a
// complete copy beside it: where there is no room for one, it is left as it was.
enum class put_result { written, not_opened, no_room_for_copy, failed };

put_result put_merged(const char* output_name, platform::file input, merged_content& content, shown_steps& shown,
                      output::plan* planned) {
    const std::uint64_t size = external::merged_bytes(*content.runs, 0, content.runs->count);
    output::destination destination;
    if (!output::plan_replacement(output_name, input, size, planned) ||
        !output::open_destination(*planned, &destination)) {
        return put_result::not_opened;
    }
    content.refused = destination.planned.way == output::route::overwrite &&
                      platform::same_file(input, destination.existing);
    const bool hold_signals = output::changes_a_file(*planned);
    if (hold_signals) platform::hold_stop_signals();
    if (!content.refused) show(shown, external::phase::saving, size);
    // A refused content writes nothing, and the file keeps its old size.
    const output::content merged{size, &content, write_merged, nullptr};
    const bool written = output::put_in_place(destination, merged);
    if (hold_signals) platform::release_stop_signals();
    if (content.refused) return put_result::no_room_for_copy;
    return written ? put_result::written : put_result::failed;
}

// The input in chunks that fit the budget, each sorted into a run, the runs merged into the
// output; or, for a stream that turns out to fit, the in-memory path's writer.
[[gnu::noinline]] int sort_in_chunks(const command_line& settings, external::input& in, shown_steps& shown,
                   platform::worker_pool& workers, std::uint64_t budget, std::time_t start_time) {
    const unsigned threads = platform::worker_count(workers);
    external::temporary_folder folder;
    external::run_set runs;
    if (!external::choose_folder(std::getenv("TMPDIR"), settings.output_name, &folder)) {
        external::close_input(in);
        return fail_runs(runs, "Failed to write temporary file!\n", false);
    }
    external::chunk_settings chunks;
    chunks.chunk_bytes = external::chunk_bytes(budget, threads);
    // What the chunk leaves of the budget; below the engine's own need it sorts with less.
    chunks.engine_bytes = budget > chunks.chunk_bytes ? budget - chunks.chunk_bytes : 0;
    chunks.sort_flags = settings.sort_flags;
    chunks.folder = &folder;
    chunks.shown = external::progress{show_step, &shown};
    lines::line_store whole;
    whole.workers = &workers;
    std::uint64_t line_count = 0;
    const external::chunk_result result = external::sort_into_runs(in, chunks, workers, &whole, &runs, &line_count);
    if (result == external::chunk_result::whole_input) return save_in_memory(settings, whole, shown, start_time);
    // From here on the runs hold every line; the input stays open only to be known again.
    switch (result) {
        case external::chunk_result::whole_input:
        case external::chunk_result::runs_written: break;
        case external::chunk_result::read_failed:
            external::close_input(in);
            return fail_runs(runs, "Failed to read input file!\n", true);
        case external::chunk_result::memory_failed:
            external::close_input(in);
            return fail_runs(runs, "Failed to allocate enough memory to load file!\n", true);
        case external::chunk_result::no_space:
            external::close_input(in);
            external::release_runs(runs);
            say("Not enough free space for temporary files in %s!\n", folder.path);
            return 1;
        case external::chunk_result::write_failed:
            external::close_input(in);
            return fail_runs(runs, "Failed to write temporary file!\n", false);
    }
    const external::merge_plan plan = external::plan_merge(budget, threads, runs.count);
    const external::merge_result reduced = external::reduce_runs(runs, folder, settings.sort_flags, plan, workers);
    if (reduced != external::merge_result::ok) {
        external::close_input(in);
        return fail_runs(runs, merge_failure_message(reduced, false), false);
    }
    merged_content content{&runs, settings.sort_flags, plan, &workers};
    output::plan planned;
    const put_result put = put_merged(settings.output_name, in.file, content, shown, &planned);
    external::close_input(in);
    switch (put) {
        case put_result::written: break;
        case put_result::not_opened: return fail_runs(runs, "Could not open output file!\n", true);
        case put_result::no_room_for_copy:
            external::release_runs(runs);
            say("Not enough free space for temporary files in %s!\n", planned.folder);
            return 1;
        case put_result::failed: return fail_runs(runs, merge_failure_message(content.result, true), false);
    }
    external::release_runs(runs);
    report_time(line_count, start_time);
    return 0;
}

// A regular file that fits the budget, sorted and written in memory: true, with the exit status,
// once it was (or a failure ended the run); false when it turns out not to fit, with nothing but
// its first steps shown and the input still open. A frame of its own (as sort_in_chunks has),
// since either holds a line store of some 50 KiB and the stack may not grow under a tight
// address-space limit.
[[gnu::noinline]] bool sort_in_memory(const command_line& settings, external::input& in, shown_steps& shown,
                                      platform::worker_pool& workers, std::uint64_t budget, std::time_t start_time,
                                      int* status) {
    const unsigned threads = platform::worker_count(workers);
    if (!in.sized || external::in_memory_need(in.size, 0, false, threads) > budget) return false;
    lines::line_store store;
    store.workers = &workers;
    if (lines::take_input(store, in.file, in.size)) {
        show(shown, external::phase::reading, store.file_size);
        if (!lines::read_input_file(store)) {
            in.file = platform::file{};
            *status = fail(store, "Failed to read input file!\n", true);
            return true;
        }
        show(shown, external::phase::counting, store.file_size);
        const std::uint64_t count = lines::count_line_ends(store);
        if (external::in_memory_need(store.file_size, count, store.has_nul_bytes, threads) <= budget) {
            show(shown, external::phase::allocating);
            if (lines::allocate_line_table(store, count)) {
                show(shown, external::phase::pointers, store.file_size);
                lines::index_lines(store);
                show(shown, external::phase::sorting, store.line_count, true);
                order::sort_lines(store.line_table, store.line_count, settings.sort_flags, workers, store.has_nul_bytes);
                in.file = platform::file{};
                *status = save_in_memory(settings, store, shown, start_time);
                return true;
            }
        }
    }
    // Larger than the memory at hand after all: the chunks read the file again, still open.
    store.input = platform::file{};
    lines::release_line_store(store);
    return false;
}

// Loads, sorts and writes one file; returns the exit status. A regular file that fits the budget
// takes the in-memory path; anything else, or a file found too large once its lines are counted,
// is sorted in chunks.
int sort_file(const command_line& settings, platform::worker_pool& workers, std::uint64_t budget,
              std::time_t start_time) {
    external::input in;
    switch (external::open_input(settings.input_name, &in)) {
        case external::open_result::ok: break;
        case external::open_result::open_failed:
            external::close_input(in);
            return report_failure("Failed to open input file!\n", true);
        case external::open_result::size_failed:
            external::close_input(in);
            return report_failure("Failed to get filestatus of input file!\n", true);
    }
    shown_steps shown;
    shown.input_name = settings.input_name;
    int status = 0;
    if (sort_in_memory(settings, in, shown, workers, budget, start_time, &status)) return status;
    return sort_in_chunks(settings, in, shown, workers, budget, start_time);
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
    const command_line settings = argc < 2 ? command_line{} : read_command_line(argc, argv);
    if (argc >= 2 && platform::names_standard_output(settings.output_name)) messages = stderr;
    // A budget that cannot be read is a slip to be told of before anything else happens.
    const char* memory_value = std::getenv(memory_variable);
    std::uint64_t memory_setting = 0;
    if (memory_value != nullptr && !read_memory_setting(memory_value, &memory_setting)) {
        say("%s must be a whole number of bytes, with an optional K, M or G suffix!\n",
                     memory_variable);
        return 1;
    }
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
    // Taken once, before the input is opened: the room every limit leaves, or less if asked.
    const std::uint64_t budget =
        external::memory_budget(platform::memory_room_left().bytes, memory_value != nullptr, memory_setting);
    say("%s", settings.warnings.c_str());
    order::first_column = settings.first_column;
    order::key_length = settings.key_length;

    // Sorted lines going to a terminal get no live progress line drawn among them.
    if (!platform::names_standard_terminal(settings.output_name)) start_progress_display();
    // One pool of worker threads serves every parallel step of the run; its helpers start with
    // the first step that has work for them.
    platform::worker_pool workers;
    platform::open_workers(workers, platform::usable_cpu_count());
    const int status = sort_file(settings, workers, budget, start_time);
    stop_progress_display();
    platform::close_workers(workers);
    return status;
}

}  // namespace run
