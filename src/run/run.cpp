#include "run/run.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

#include "external/budget.h"
#include "lines/input.h"
#include "order/rules.h"
#include "pipeline/sort_input.h"
#include "pipeline/sorted_content.h"
#include "platform/input_files.h"
#include "platform/memory_limits.h"
#include "platform/standard_streams.h"
#include "run/command_line.h"
#include "run/memory_setting.h"
#include "run/progress_display.h"
#include "shell/front_end.h"

namespace run {

namespace {

// The exit status of a run whose sorted lines nobody reads any more: once everything is released
// it ends as a pipe's writer does, by SIGPIPE, or fails as a write does where SIGPIPE was ignored.
constexpr int reader_gone_status = -1;

// What the run's steps share, set as the run starts: where progress lines, warnings and messages
// go (standard output, unless the sorted lines go there, which then holds nothing else), the one
// pool of worker threads every parallel step runs on, and the meter the steps feed.
std::FILE* messages = stdout;
platform::worker_pool workers;
platform::step_progress meter;

// Prints one of the run's lines in place of the live progress line.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    print_above_progress(messages, format, arguments);
    va_end(arguments);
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

struct run_settings {
    enum class start { sort, usage, version, bad_memory_setting } begins = start::sort;
    command_line line;
    std::uint64_t budget = 0;
    const char* tmpdir = nullptr;  // null when unset or empty
};

// An environment variable's value, or null when it is unset or empty: the same for every one.
const char* setting_of(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

run_settings read_settings(int argc, const char* const* argv) {
    run_settings settings;
    if (argc >= 2) settings.line = read_command_line(argc, argv);
    // A budget that cannot be read is a slip to be told of before anything else happens.
    const char* memory_value = setting_of(memory_variable);
    std::uint64_t memory_setting = 0;
    if (memory_value != nullptr && !read_memory_setting(memory_value, &memory_setting)) {
        settings.begins = run_settings::start::bad_memory_setting;
    } else if (argc < 2) {
        settings.begins = run_settings::start::usage;
    } else if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        // Exactly one of these alone; anything else is read as always, so that no file name or
        // option group that worked before changes meaning.
        settings.begins = run_settings::start::usage;
    } else if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        settings.begins = run_settings::start::version;
    } else {
        // Taken once, before the input is opened: the room every limit leaves, or the user's
        // number when one is given.
        const bool given = memory_value != nullptr;
        const std::span<const char* const> input_names(&settings.line.input_name, settings.line.input_name != nullptr ? 1 : 0);
        settings.budget = external::memory_budget(given ? 0 : shell::memory_room_for(input_names), given,
                                                  memory_setting);
        settings.tmpdir = shell::temporary_folder(nullptr, nullptr);
    }
    return settings;
}

// Sets up what the run's steps share; the settings are read-only from here on.
void start_run(const run_settings& settings) {
    say("%s", settings.line.warnings.c_str());
    order::first_column = settings.line.first_column;
    order::key_length = settings.line.key_length;
    // Sorted lines going to a terminal get no live progress line drawn among them.
    start_progress_display(meter, !platform::names_standard_terminal(settings.line.output_name));
    shell::start_run(workers, settings.budget, 0);
}

// A run that ends before any file is opened: the usage text, the version, or a bad budget.
int end_early(const run_settings& settings) {
    switch (settings.begins) {
        case run_settings::start::sort: break;
        case run_settings::start::usage: print_usage(); return 0;
        case run_settings::start::version: std::printf("rowsift %s\n", ROWSIFT_VERSION); return 0;
        case run_settings::start::bad_memory_setting:
            say("%s must be a whole number of bytes, with an optional K, M or G suffix!\n", memory_variable);
            return 1;
    }
    return 1;
}

// Each step's progress line is shown once, as it first begins, and all before it that were passed
// over (an empty input has nothing to count); a step that goes on with more work only counts anew.
const char* const step_names[] = {"Reading", "Counting", "Allocating", "Pointers", "Sorting", "Saving"};
const char* input_name_shown = "";
unsigned steps_shown = 0;

void announce(pipeline::step begun, std::uint64_t total, bool in_lines) {
    const auto index = static_cast<unsigned>(begun);
    if (index + 1 < steps_shown) return;  // a later step is already under way
    for (; steps_shown <= index; ++steps_shown) {
        if (steps_shown == 0) {
            say("Reading %s...\n", input_name_shown);
        } else {
            say("%s...\n", step_names[steps_shown]);
        }
    }
    enter_step(step_names[index], total, in_lines);
}

int open_input_file(const run_settings& settings, lines::input* in) {
    input_name_shown = settings.line.input_name;
    switch (lines::open_input(settings.line.input_name, in)) {
        case lines::open_result::ok: return 0;
        case lines::open_result::open_failed: return report_failure("Failed to open input file!\n", true);
        case lines::open_result::size_failed: return report_failure("Failed to get filestatus of input file!\n", true);
    }
    return 1;
}

// rowsift's words for a failure, and its status; `name` is the output's.
int report(const shell::run_failure& f, const char* name) {
    using shell::failure;
    switch (f.what) {
        case failure::none: return 0;
        case failure::input_unreadable: return report_failure("Failed to read input file!\n", true);
        case failure::no_memory_to_start: return report_failure("Failed to allocate enough memory to load file!\n", true);
        case failure::memory: say("Failed to allocate enough memory to load file!\n"); break;
        case failure::output_unusable:
        case failure::output_not_opened: return report_failure("Could not open output file!\n", true);
        case failure::no_space: say("Not enough free space for temporary files in %s!\n", f.folder); break;
        case failure::storage_not_created: say("Could not create temporary file in %s!\n", f.folder); break;
        case failure::storage_write: say("Failed to write temporary file in %s!\n", f.folder); break;
        case failure::storage_read:
        case failure::storage_damaged: say("Failed to read temporary file in %s!\n", f.folder); break;
        case failure::no_room_for_copy: say("Not enough free space for a copy of %s; it is left as it was!\n", name); break;
        case failure::no_copy_possible: say("Could not make a copy of %s beside it; it is left as it was!\n", name); break;
        case failure::output_write: say("Failed to write output file!\n"); break;
        case failure::reader_gone: return reader_gone_status;
    }
    return 1;
}

// Whether the output may be the input's own file (by any name, or as standard output): every route
// over it may write into it while the runs are still merged, so no line is held by its place in it.
// A name that leads nowhere yet is a new file.
bool output_may_be_input(const char* output_name, const lines::input& in) {
    platform::inode_place input_place;
    if (!platform::find_inode_place(in.file, &input_place)) return true;
    platform::inode_place output_place;
    if (platform::names_standard_output(output_name)) {
        if (!platform::find_inode_place(platform::standard_output(), &output_place)) return false;
    } else if (!platform::find_name_place(output_name, &output_place)) {
        return false;
    }
    return platform::same_inode_place(input_place, output_place);
}

int sort_input(const run_settings& settings, lines::input& in, pipeline::sorted_input* sorted) {
    pipeline::sort_settings sorting;
    sorting.order.lines.sort_flags = settings.line.sort_flags;
    sorting.budget = settings.budget;
    sorting.output_name = settings.line.output_name;
    if (settings.tmpdir != nullptr) sorting.folders = {settings.tmpdir};
    sorting.announce = announce;
    sorting.meter = &meter;
    sorting.workers = &workers;
    sorting.hold_long_lines = !output_may_be_input(settings.line.output_name, in);
    const pipeline::sort_result result = pipeline::sort_input(in, sorting, sorted);
    const char* folder = settings.tmpdir != nullptr ? settings.tmpdir : ".";
    return report(shell::failure_of(result, *sorted, folder), settings.line.output_name);
}

// A copy left beside the output: the run cannot end as a clean one while a file of its own stays
// on disk, so it says which and where.
int report_left_copy(const output::destination& destination, int status) {
    if (destination.left_copy.empty()) return status;
    if (destination.left_error != 0) {
        say("Could not remove the copy %s!\n", destination.left_copy.c_str());
    } else {
        say("The sorted lines are kept in %s!\n", destination.left_copy.c_str());
    }
    return 1;
}

void announce_saving(const pipeline::sorted_input& sorted) {
    announce(pipeline::step::saving, pipeline::content_size(sorted), false);
}

int save_output(const run_settings& settings, const lines::input& in, pipeline::sorted_input& sorted) {
    const char* name = settings.line.output_name;
    output::destination destination;
    const output::put_result result = shell::save_sorted(name, in.file, sorted, &destination, announce_saving);
    const int status = report(shell::failure_of(result, destination, sorted), name);
    return status == reader_gone_status ? status : report_left_copy(destination, status);
}

void report_time(std::uint64_t line_count, std::time_t start_time) {
    const std::time_t end_time = std::time(nullptr);
    if (line_count != 0) {
        say("Time to sort %llu lines was %lld seconds\n", static_cast<unsigned long long>(line_count),
            static_cast<long long>(end_time - start_time));
    }
}

}  // namespace

int report_memory_exhausted() {
    say("Failed to allocate enough memory to load file!\n");
    return 1;
}

int run_rowsift(int argc, const char* const* argv) {
    const std::time_t start_time = std::time(nullptr);
    // A reader of the progress lines that goes away must not cost the sort; the lines it misses
    // are dropped. (The sorted lines' own reader going away ends the run: see its end.)
    shell::begin_process();
    // A pipe or a log should show each phase as it begins, not all of them at the end.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const run_settings settings = read_settings(argc, argv);
    if (platform::names_standard_output(settings.line.output_name)) messages = stderr;
    if (settings.begins != run_settings::start::sort) return end_early(settings);
    start_run(settings);
    lines::input in;
    pipeline::sorted_input sorted;
    int status = open_input_file(settings, &in);
    if (status == 0) status = sort_input(settings, in, &sorted);
    if (status == 0) status = save_output(settings, in, sorted);
    const std::uint64_t line_count = sorted.line_count;
    // The live line goes first: the run may end by SIGPIPE as it lets go of the rest.
    stop_progress_display();
    if (shell::end_run(sorted, &in, workers, status == reader_gone_status)) {
        say("Failed to write output file!\n");
        status = 1;
    }
    if (status == 0) report_time(line_count, start_time);
    return status;
}

}  // namespace run
