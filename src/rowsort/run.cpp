#include "rowsort/run.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "external/budget.h"
#include "keys/key_encoding.h"
#include "external/merge.h"
#include "keys/locale_rules.h"
#include "lines/input.h"
#include "lines/line_format.h"
#include "output/replacement.h"
#include "pipeline/sort_input.h"
#include "pipeline/sorted_content.h"
#include "platform/file_replacement.h"
#include "platform/input_files.h"
#include "platform/joined_inputs.h"
#include "platform/memory_limits.h"
#include "platform/random_bytes.h"
#include "platform/standard_streams.h"
#include "rowsort/command_line.h"
#include "rowsort/help_text.h"
#include "rowsort/file_list.h"
#include "rowsort/debug_output.h"
#include "rowsort/keyed_sort.h"
#include "rowsort/option_values.h"

namespace rowsort {

namespace {

constexpr int failure_status = 2;
constexpr int disorder_status = 1;
constexpr int reader_gone_status = -1;

platform::worker_pool workers;

__attribute__((format(printf, 1, 2))) int fail(const char* format, ...) {
    std::fputs("rowsort: ", stderr);
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    return failure_status;
}

// The name an error message gives an input, as GNU sort shows it: quoted as a shell would read it
// back where it holds a blank or a byte a shell reads otherwise ("-" for standard input).
std::string shown_name(const std::string& name) { return option_values::quoted_where_needed(name); }


// True when some key (or the whole line) is compared by -R.
bool orders_at_random(const sort_options& options) {
    if (options.keys.empty()) return options.global.random;
    for (const key_spec& key : options.keys) {
        if (key.order.random) return true;
    }
    return false;
}

// -R's seed, before any input is opened: the first 16 bytes of --random-source, as GNU sort reads
// them (and only when a key is -R), else the kernel's random bytes.
int seed_random_keys(const sort_options& options) {
    if (!orders_at_random(options)) return 0;
    unsigned char seed[keys::random_seed_bytes];
    if (!options.has_random_source) {
        platform::fill_random(seed, sizeof seed);
        keys::set_random_seed(seed);
        return 0;
    }
    const std::string& name = options.random_source;
    int error = 0;
    switch (platform::read_file_head(name.c_str(), seed, sizeof seed, &error)) {
        case platform::head_result::read: keys::set_random_seed(seed); return 0;
        case platform::head_result::not_opened:
            return fail("open failed: %s: %s", option_values::quoted_where_needed(name).c_str(), std::strerror(error));
        case platform::head_result::ended_early:
            return fail("%s: end of file", option_values::quoted_escaped(name).c_str());
        case platform::head_result::read_failed:
            return fail("%s: read error: %s", option_values::quoted_escaped(name).c_str(), std::strerror(error));
    }
    return failure_status;
}

// Every input, opened in command-line order; the first that cannot be opened fails the run.
struct inputs {
    lines::input single;                // one input: read directly, in parallel where it can be
    std::vector<platform::file> files;  // several: joined into one stream
    platform::joined_inputs joined;
};

// An input that cannot be opened: a folder opens but is no input, which GNU sort finds on reading.
// GNU sort's words for an input that does not open: a check opens its one input as a file of
// its own ("open failed"), a sort opens it as a source of lines ("cannot read").
int refuse_input(const sort_options& options, const std::string& name) {
    const int error = errno;
    if (name == "-") return fail("read failed: -: %s", std::strerror(EBADF));
    platform::name_facts facts;
    if (platform::look_up_name(name.c_str(), &facts) && facts.kind == platform::name_kind::directory) {
        return fail("read failed: %s: %s", shown_name(name).c_str(), std::strerror(EISDIR));
    }
    return fail(options.check != check_mode::none ? "open failed: %s: %s" : "cannot read: %s: %s",
                shown_name(name).c_str(), std::strerror(error != 0 ? error : ENOENT));
}

int open_inputs(const sort_options& options, const std::vector<std::string>& names, inputs* in) {
    if (names.size() == 1) {
        errno = 0;
        const lines::open_result opened = names[0] == "-" ? lines::adopt_standard_input(&in->single)
                                                          : lines::open_input(names[0].c_str(), &in->single, false);
        if (opened == lines::open_result::ok) return 0;
        return refuse_input(options, names[0]);
    }
    for (const std::string& name : names) {
        platform::file opened;
        platform::input_kind kind{};
        errno = 0;
        // Standard input is read where it stands, once: a second "-" finds it at its end.
        if (name == "-") {
            lines::input standard;
            if (lines::adopt_standard_input(&standard) != lines::open_result::ok) {
                for (platform::file f : in->files) platform::close_file(f);
                in->files.clear();
                return fail("read failed: -: %s", std::strerror(EBADF));
            }
            in->files.push_back(standard.file);
            continue;
        }
        if (!platform::open_any_input(name.c_str(), &opened, &kind)) {
            for (platform::file f : in->files) platform::close_file(f);
            in->files.clear();
            return refuse_input(options, name);
        }
        in->files.push_back(opened);
    }
    const char end = options.zero_terminated ? '\0' : '\n';
    if (!platform::start_joining(in->files.data(), in->files.size(), end, &in->joined)) {
        return fail("cannot read: %s", std::strerror(ENOMEM));
    }
    in->single.file = in->joined.read_end;
    return 0;
}

// Ends the reading; for joined inputs, 0 when every one was read whole. Their files stay open
// for input_under: the output may be one of them.
int finish_reading(inputs& in, const std::vector<std::string>& names) {
    if (in.files.empty() || in.joined.state == nullptr) return 0;
    std::size_t failed = 0;
    int error = 0;
    in.single.file = platform::file{};
    if (!platform::finish_joining(in.joined, &failed, &error)) {
        return fail("read failed: %s: %s", shown_name(names[failed]).c_str(), std::strerror(error));
    }
    return 0;
}

void close_inputs(inputs& in) {
    for (platform::file f : in.files) platform::close_file(f);
    in.files.clear();
    lines::close_input(in.single);
}

// The input the output `name` leads to, for output/ to keep whole while it is replaced: the one
// input itself, or the joined input that is the same file; none when the output is no input.
platform::file input_under(const inputs& in, const char* name) {
    if (in.files.empty()) return in.single.file;
    // Only a regular file can be an input kept whole; opening a FIFO by name would wait for a
    // writer.
    platform::name_facts facts;
    if (!platform::look_up_name(name, &facts) || facts.kind != platform::name_kind::regular) return platform::file{};
    platform::file output;
    platform::input_kind kind{};
    if (!platform::open_any_input(name, &output, &kind)) return platform::file{};
    platform::file found;
    for (platform::file f : in.files) {
        if (platform::same_file(f, output)) found = f;
    }
    platform::close_file(output);
    return found;
}

// -c and -C: the lines stay in input order and the first out of order is looked for.
disorder found_disorder;
bool check_chunk(lines::line_store& store, const order::engine_limits&) { return find_disorder(store, &found_disorder); }

int sort_failure(pipeline::sort_result result, const char* folder) {
    switch (result) {
        case pipeline::sort_result::sorted: return 0;
        case pipeline::sort_result::read_failed: return fail("read failed: %s", std::strerror(errno != 0 ? errno : EIO));
        case pipeline::sort_result::no_text_buffer:
        case pipeline::sort_result::memory_failed: return fail("memory exhausted");
        case pipeline::sort_result::output_unusable:
        case pipeline::sort_result::storage_not_created:
            return fail("cannot create temporary file in '%s': %s", folder, std::strerror(errno != 0 ? errno : EACCES));
        case pipeline::sort_result::no_space: return fail("write failed: %s: %s", folder, std::strerror(ENOSPC));
        case pipeline::sort_result::storage_write_failed: return fail("write failed: %s", folder);
        case pipeline::sort_result::storage_read_failed: return fail("read failed: %s", folder);
        case pipeline::sort_result::storage_damaged: return fail("read failed: %s: damaged temporary file", folder);
    }
    return failure_status;
}

// --debug's output, which only goes to standard output (-o is refused with it).
int save_annotated(const sort_options& options, pipeline::sorted_input& sorted) {
    const char* folder = sorted.folder.path;
    errno = 0;
    switch (write_annotated(sorted, options, platform::standard_output())) {
        case annotated_result::written: return 0;
        case annotated_result::reader_gone: return reader_gone_status;
        case annotated_result::write_failed:
            return fail("write failed: 'standard output': %s", std::strerror(errno != 0 ? errno : EIO));
        case annotated_result::no_temporary_file:
            return fail("cannot create temporary file in '%s': %s", folder, std::strerror(errno != 0 ? errno : EACCES));
        case annotated_result::temporary_write_failed: return fail("write failed: %s", folder);
        case annotated_result::temporary_unreadable: return fail("read failed: %s", folder);
        case annotated_result::temporary_damaged: return fail("read failed: %s: damaged temporary file", folder);
        case annotated_result::memory_failed: return fail("memory exhausted");
    }
    return failure_status;
}

int save(const sort_options& options, const inputs& in, pipeline::sorted_input& sorted) {
    if (options.debug) return save_annotated(options, sorted);
    const char* name = options.has_output ? options.output.c_str() : "/dev/stdout";
    output::destination destination;
    const platform::file input = options.has_output ? input_under(in, name) : in.single.file;
    errno = 0;
    output::put_result result = output::open_destination(name, input, sorted, &destination);
    if (result == output::put_result::opened) result = output::put_in_place(destination, sorted);
    switch (result) {
        case output::put_result::opened:
        case output::put_result::written: return 0;
        case output::put_result::not_opened:
            return fail("open failed: %s: %s", name, std::strerror(errno != 0 ? errno : EACCES));
        case output::put_result::no_room_for_copy: return fail("write failed: %s: %s", name, std::strerror(ENOSPC));
        case output::put_result::no_copy_possible:
            return fail("open failed: %s: cannot make a copy beside it", name);
        case output::put_result::reader_gone: return reader_gone_status;
        case output::put_result::failed: break;
    }
    // The final merge's reads of the runs fail as the runs' folder, not as the output.
    const char* folder = sorted.folder.path[0] ? sorted.folder.path : ".";
    if (sorted.last_merge == external::merge_result::read_failed) return fail("read failed: %s", folder);
    if (sorted.last_merge == external::merge_result::damaged) return fail("read failed: %s: damaged temporary file", folder);
    const int error = errno != 0 ? errno : EIO;
    return fail("write failed: %s: %s", options.has_output ? name : "'standard output'", std::strerror(error));
}

// What GNU sort writes for a command line it refuses, and its status.
int refuse_command_line(const command_line_refusal& refusal) {
    fail("%s", refusal.message.c_str());
    for (const std::string& more : refusal.further_messages) fail("%s", more.c_str());
    std::fputs(refusal.listing.c_str(), stderr);
    if (refusal.suggests_help) std::fputs("Try 'rowsort --help' for more information.\n", stderr);
    return refusal.exit_status;
}

// --files0-from: the inputs are the names its file holds, read before anything else is opened,
// and the checks that depend on the inputs come after them, in GNU sort's order.
int take_file_list(sort_options* options) {
    if (!options->has_files0_from) return 0;
    std::string message;
    if (!read_file_list(options->files0_from, &options->files, &message)) return fail("%s", message.c_str());
    command_line_refusal refusal;
    return check_option_conflicts(*options, &refusal) ? 0 : refuse_command_line(refusal);
}

}  // namespace

int run_rowsort(int argc, const char* const* argv) {
    platform::keep_standard_descriptors_open();
    platform::ignore_broken_pipes();
    sort_options options;
    command_line_refusal refusal;
    const bool posixly_correct = std::getenv("POSIXLY_CORRECT") != nullptr;
    const obsolete_keys old_keys = obsolete_keys_for(std::getenv("_POSIX2_VERSION"), posixly_correct);
    if (!read_sort_command_line(argc, argv, posixly_correct, old_keys, &options, &refusal)) {
        return refuse_command_line(refusal);
    }
    if (options.help) {
        std::fputs(help_text(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("rowsort (rowsift) %s\n", ROWSIFT_VERSION);
        return 0;
    }
    if (const int status = take_file_list(&options); status != 0) return status;
    // The warnings name the locale's collation and decimal point.
    keys::adopt_environment_locale();
    if (options.debug) {
        for (const std::string& warning : debug_warnings(options)) fail("%s", warning.c_str());
    }
    platform::fit_allocator_to_address_limit();
    // After the command line: --batch-size is bounded by the limit the run was started with.
    platform::allow_most_open_files();
    lines::format = lines::single_byte_format(options.zero_terminated ? '\0' : '\n');
    chunk_options = &options;
    std::vector<std::string> names = options.files;
    if (names.empty()) names.emplace_back("-");

    const std::uint64_t budget = options.has_buffer_size ? options.buffer_bytes : platform::memory_room_left().bytes;
    // As GNU sort: -T, else TMPDIR, else /tmp.
    const char* tmpdir = options.has_temporary_folder ? options.temporary_folder.c_str() : std::getenv("TMPDIR");
    if (tmpdir == nullptr || tmpdir[0] == '\0') tmpdir = "/tmp";
    unsigned cpus = platform::usable_cpu_count();
    if (options.parallel != 0 && options.parallel < cpus) cpus = options.parallel;
    platform::open_workers(workers, external::threads_for_budget(budget, cpus));

    inputs in;
    int status = seed_random_keys(options);
    if (status == 0) status = open_inputs(options, names, &in);
    pipeline::sorted_input sorted;
    if (status == 0) {
        pipeline::sort_settings settings;
        settings.budget = budget;
        settings.output_name = options.has_output ? options.output.c_str() : nullptr;
        settings.tmpdir = tmpdir;
        settings.workers = &workers;
        const bool checking = options.check != check_mode::none;
        settings.sort_chunk = checking ? check_chunk : sort_keyed_chunk;
        if (!checking) settings.key_share = key_share;
        // The engine's own merge orders lines as far as their first NUL; only where lines end at
        // NUL (and so hold none) and are whole-line sorted may it merge them.
        if (!orders_whole_lines(options) || options.unique || !options.zero_terminated) {
            external::merge_line_key = merge_key;
        }
        settings.only_looks = checking;
        settings.drop_equal_keys = options.unique;
        settings.restorable = names.size() == 1;
        errno = 0;
        const pipeline::sort_result result = pipeline::sort_input(in.single, settings, &sorted);
        const int read_status = finish_reading(in, names);
        status = read_status != 0 ? read_status : sort_failure(result, sorted.folder.path[0] ? sorted.folder.path : ".");
        if (status == 0 && checking && found_disorder.line_number != 0) {
            if (options.check == check_mode::diagnose_first) {
                std::fprintf(stderr, "rowsort: %s:%llu: disorder: ", names[0].c_str(),
                             static_cast<unsigned long long>(found_disorder.line_number));
                std::fwrite(found_disorder.text.data(), 1, found_disorder.text.size(), stderr);
                std::fputc('\n', stderr);
            }
            status = disorder_status;
        } else if (status == 0 && !checking) {
            status = save(options, in, sorted);
        }
    }
    finish_reading(in, names);
    close_inputs(in);
    pipeline::release_sorted(sorted);
    platform::close_workers(workers);
    if (status == reader_gone_status) {
        if (platform::broken_pipes_ignored_at_start()) return fail("write failed: 'standard output': %s", std::strerror(EPIPE));
        platform::end_as_by_broken_pipe();
    }
    return status;
}

}  // namespace rowsort
