#include "rowsort/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "external/budget.h"
#include "keys/key_encoding.h"
#include "external/input_merge.h"
#include "external/merge.h"
#include "keys/locale_rules.h"
#include "lines/input.h"
#include "lines/line_format.h"
#include "output/replacement.h"
#include "pipeline/check_input.h"
#include "pipeline/sort_input.h"
#include "pipeline/sorted_content.h"
#include "platform/file_replacement.h"
#include "platform/input_files.h"
#include "platform/random_bytes.h"
#include "platform/standard_streams.h"
#include "rowsort/command_line.h"
#include "rowsort/help_text.h"
#include "rowsort/inputs.h"
#include "rowsort/messages.h"
#include "rowsort/file_list.h"
#include "rowsort/debug_output.h"
#include "keys/keyed_sort.h"
#include "keys/neighbour_order.h"
#include "rowsort/option_values.h"
#include "shell/front_end.h"

namespace rowsort {

namespace {

constexpr int disorder_status = 1;
constexpr int reader_gone_status = -1;

platform::worker_pool workers;

// True when some key (or the whole line) is compared by -R.
bool orders_at_random(const sort_options& options) {
    if (options.keys.empty()) return options.global.random;
    for (const key_spec& key : options.keys) {
        if (key.order.random) return true;
    }
    return false;
}

// -R's seed into the key options, before any input is opened: the first 16 bytes of
// --random-source, as GNU sort reads them (and only when a key is -R), else the kernel's random
// bytes.
int seed_random_keys(sort_options* options) {
    if (!orders_at_random(*options)) return 0;
    keys::random_seed& seed = options->seed;
    if (!options->has_random_source) {
        platform::fill_random(seed.data(), seed.size());
        return 0;
    }
    const std::string& name = options->random_source;
    int error = 0;
    switch (platform::read_file_head(name.c_str(), seed.data(), seed.size(), &error)) {
        case platform::head_result::read: return 0;
        case platform::head_result::not_opened:
            return fail("open failed: %s: %s", option_values::quoted_where_needed(name).c_str(), std::strerror(error));
        case platform::head_result::ended_early:
            return fail("%s: end of file", option_values::quoted_escaped(name).c_str());
        case platform::head_result::read_failed:
            return fail("%s: read error: %s", option_values::quoted_escaped(name).c_str(), std::strerror(error));
    }
    return failure_status;
}

// GNU sort's words for a failure, and its status; `output` is the output as GNU sort names it,
// `input` the input as it does, where there is one input to name.
int report(const shell::run_failure& f, const std::string& output, const std::string& input = "") {
    using shell::failure;
    const auto reason = [&f](int otherwise) { return std::strerror(f.error != 0 ? f.error : otherwise); };
    switch (f.what) {
        case failure::none: return 0;
        case failure::input_unreadable:
            if (!input.empty()) return fail("read failed: %s: %s", input.c_str(), reason(EIO));
            return fail("read failed: %s", reason(EIO));
        case failure::no_memory_to_start:
        case failure::memory: return fail("memory exhausted");
        case failure::output_unusable:
        case failure::storage_not_created: return fail("cannot create temporary file in '%s': %s", f.folder, reason(EACCES));
        case failure::no_space: return fail("write failed: %s: %s", f.folder, std::strerror(ENOSPC));
        case failure::storage_write:
            // The runs' files have no names: the folder stands for them.
            if (f.error != 0) return fail("write failed: %s: %s", f.folder, std::strerror(f.error));
            return fail("write failed: %s", f.folder);
        case failure::storage_read: return fail("read failed: %s", f.folder);
        case failure::storage_damaged: return fail("read failed: %s: damaged temporary file", f.folder);
        case failure::output_not_opened: return fail("open failed: %s: %s", output.c_str(), reason(EACCES));
        case failure::no_room_for_copy: return fail("write failed: %s: %s", output.c_str(), std::strerror(ENOSPC));
        case failure::no_copy_possible: return fail("open failed: %s: cannot make a copy beside it", output.c_str());
        case failure::output_write: return fail("write failed: %s: %s", output.c_str(), reason(EIO));
        case failure::reader_gone: return reader_gone_status;
    }
    return failure_status;
}

// GNU sort writes its output through a stream whose buffer (a block of 4096 bytes on the usual
// files, pipes and devices) holds the whole of a shorter output until the flush at the end, where
// its write then fails; a longer one fails as it is written. At exit its second flush of standard
// output, where the output is, fails too.
constexpr std::uint64_t gnu_output_buffer_bytes = 4096;

int report_failed_write(const std::string& output, int error, std::uint64_t output_bytes) {
    fail(output_bytes < gnu_output_buffer_bytes ? "fflush failed: %s: %s" : "write failed: %s: %s", output.c_str(),
         std::strerror(error != 0 ? error : EIO));
    return fail("write error");
}

// -c and -C: the lines stay in input order and the first out of order is told, under the
// options, in GNU sort's words.
int check_order(const sort_options& options, inputs& in, const std::vector<std::string>& names) {
    const keys::neighbour_order order = keys::neighbour_order_for(options);
    pipeline::neighbour_rule rule;
    rule.key = keys::neighbour_key_maker(order);
    rule.out_of_order = keys::neighbours_out_of_order;
    rule.context = &order;
    pipeline::check_outcome outcome;
    const char line_end = options.zero_terminated ? '\0' : '\n';
    pipeline::check_input(in.single, line_end, rule, workers, &outcome);
    int status = finish_reading(in, names);
    if (status == 0) {
        switch (outcome.result) {
            case pipeline::check_result::in_order: break;
            case pipeline::check_result::read_failed:
                status = report(shell::run_failure{shell::failure::input_unreadable, outcome.error}, "",
                                names.size() == 1 ? shown_name(names[0]) : "");
                break;
            case pipeline::check_result::memory_failed: status = fail("memory exhausted"); break;
            case pipeline::check_result::disorder:
                if (options.check == check_mode::diagnose_first) {
                    std::fprintf(stderr, "rowsort: %s:%llu: disorder: ", names[0].c_str(),
                                 static_cast<unsigned long long>(outcome.line_number));
                    std::fwrite(outcome.line, 1, outcome.length, stderr);
                    std::fputc(line_end, stderr);
                }
                // A disorder that could not be told is a failure, as GNU sort has it.
                status = std::ferror(stderr) != 0 ? failure_status : disorder_status;
                break;
        }
    }
    pipeline::release_check(outcome);
    return status;
}

// Standard output closed as the run started: its placeholder takes no write, which GNU sort
// finds as a descriptor that is not open.
bool standard_output_closed() { return platform::is_placeholder(platform::standard_output()); }

// --debug's output, which only goes to standard output (-o is refused with it).
int save_annotated(const sort_options& options, pipeline::sorted_input& sorted) {
    // Named once the annotated copy's file is made: the folder it went into.
    const std::string& folder = sorted.folder.named;
    const std::uint64_t output_bytes = pipeline::content_size(sorted);
    if (standard_output_closed()) return report_failed_write("'standard output'", EBADF, output_bytes);
    int error = 0;
    switch (write_annotated(sorted, options, platform::standard_output(), &error)) {
        case annotated_result::written: return 0;
        case annotated_result::reader_gone: return reader_gone_status;
        case annotated_result::write_failed: return report_failed_write("'standard output'", error, output_bytes);
        case annotated_result::no_temporary_file:
            return fail("cannot create temporary file in '%s': %s", folder.c_str(), std::strerror(error != 0 ? error : EACCES));
        case annotated_result::temporary_write_failed: return fail("write failed: %s", folder.c_str());
        case annotated_result::temporary_unreadable: return fail("read failed: %s", folder.c_str());
        case annotated_result::temporary_damaged: return fail("read failed: %s: damaged temporary file", folder.c_str());
        case annotated_result::memory_failed: return fail("memory exhausted");
    }
    return failure_status;
}

// A copy left beside the output, named in GNU sort's words for a file it could not remove: the
// run fails while a file of its own stays on disk.
int report_left_copy(const output::destination& destination, int status) {
    if (destination.left_copy.empty()) return status;
    const std::string shown = option_values::quoted_for_shell(destination.left_copy);
    if (destination.left_error != 0) {
        return fail("cannot remove %s: %s", shown.c_str(), std::strerror(destination.left_error));
    }
    return fail("the sorted lines are kept in %s", shown.c_str());
}

// GNU sort's words for a merge of inputs that failed on an input or on its own temporary file.
int report_merge(const external::input_merge& merge, const sort_options& options, const char* folder) {
    const std::string name = merge.failed_input < merge.input_count ? merge.names[merge.failed_input] : "-";
    const int error = merge.error;
    switch (merge.last_result) {
        case external::input_merge_result::ok:
        case external::input_merge_result::write_failed: return 0;
        case external::input_merge_result::open_failed: return refuse_input(options, name, error);
        case external::input_merge_result::read_failed:
            return fail("read failed: %s: %s", shown_name(name).c_str(), std::strerror(error != 0 ? error : EIO));
        case external::input_merge_result::storage_not_created:
            return fail("cannot create temporary file in '%s': %s", folder, std::strerror(error != 0 ? error : EACCES));
        case external::input_merge_result::storage_failed:
            return fail("write failed: %s: %s", folder, std::strerror(error != 0 ? error : EIO));
        case external::input_merge_result::memory_failed: return fail("memory exhausted");
        // The output asked for a merge of streams twice: the streams cannot be read again.
        case external::input_merge_result::already_written:
            return fail("read failed: %s: %s", shown_name(name).c_str(), std::strerror(ESPIPE));
    }
    return failure_status;
}

// `input`: the file the output name leads to when it is one of the inputs.
int save(const sort_options& options, platform::file input, pipeline::sorted_input& sorted) {
    if (options.debug) return save_annotated(options, sorted);
    // Without -o the lines go to descriptor 1 itself; "/dev/stdout" only names it in messages.
    const char* name = options.has_output ? options.output.c_str() : "/dev/stdout";
    if (!options.has_output && standard_output_closed()) {
        // GNU sort's words depend on the output's size: content made as it is written learns it
        // by being written into the placeholder, which keeps none of it.
        if (!pipeline::content_repeatable(sorted)) {
            (void)pipeline::write_content(sorted, platform::standard_output(), false, pipeline::content_use::last);
        }
        return report_failed_write("'standard output'", EBADF, pipeline::content_size(sorted));
    }
    output::destination destination;
    const output::put_result result = options.has_output
                                          ? shell::save_sorted(name, input, sorted, &destination, nullptr)
                                          : shell::save_sorted_to_standard_output(sorted, &destination);
    // Content made as it is written (a merge of streams) counts, after a refused write, what it
    // had put out by then.
    const std::uint64_t output_bytes = pipeline::content_size(sorted);
    shell::run_failure f = shell::failure_of(result, destination, sorted);
    // Refused before a byte is written, the output goes by the name given; once writing, standard
    // output by GNU sort's name for it.
    const bool writing = f.what == shell::failure::output_write;
    const external::input_merge* merge = sorted.merged_inputs;
    if (result == output::put_result::failed && merge != nullptr && merge->last_result != external::input_merge_result::ok &&
        merge->last_result != external::input_merge_result::write_failed) {
        const int status = report_merge(*merge, options, merge->folder);
        return report_left_copy(destination, status);
    }
    // Only a refused write of the bytes has GNU sort's words; naming, syncing or closing what
    // was written are steps of this program's own.
    const std::string output = writing && !options.has_output ? "'standard output'" : shown_name(name);
    const int status = writing && destination.bytes_refused ? report_failed_write(output, f.error, output_bytes)
                                                            : report(f, output);
    return status == reader_gone_status ? status : report_left_copy(destination, status);
}

// The file an output name leads to, when it is an existing regular file, for the merge to find
// among its inputs (and read a copy of) and for the output to keep whole while it replaces it.
platform::file existing_output(const char* name, platform::inode_place* place) {
    platform::name_facts facts;
    if (!platform::look_up_name(name, &facts) || facts.kind != platform::name_kind::regular) return platform::file{};
    platform::file output;
    platform::input_kind kind{};
    if (!platform::open_any_input(name, &output, &kind)) return platform::file{};
    if (!platform::find_inode_place(output, place)) {
        platform::close_file(output);
        return platform::file{};
    }
    return output;
}

// How many inputs a merge takes at once: --batch-size, and no more than the open-file limit
// leaves beside the standard descriptors, the output (the file its name leads to, its folder, the
// file opened for writing and a copy), the output found among the inputs, the merge's own file and
// one to spare.
std::size_t merge_fan_in(const sort_options& options) {
    constexpr std::uint64_t kept_descriptors = 3 + 4 + 1 + 1 + 1;
    const std::uint64_t limit = platform::open_file_limit();
    std::uint64_t fan_in = options.batch_size;
    if (limit != UINT64_MAX) fan_in = std::min(fan_in, limit > kept_descriptors + 2 ? limit - kept_descriptors : 2);
    return static_cast<std::size_t>(std::max<std::uint64_t>(fan_in, 2));
}

// -m: the inputs merged as they stand, streamed into the output.
int merge_inputs(const sort_options& options, const std::vector<std::string>& names,
                 const std::vector<std::string>& folders, pipeline::sorted_input& sorted, std::uint64_t* output_bytes) {
    // The merge's own file (a copy of an input that is also the output, the merged batches) goes
    // in the first temporary folder.
    const char* tmpdir = folders.front().c_str();
    if (const int status = check_inputs_readable(names); status != 0) return status;
    std::vector<const char*> listed;
    for (const std::string& name : names) listed.push_back(name.c_str());
    external::input_merge merge;
    merge.names = listed.data();
    merge.input_count = listed.size();
    merge.by = keys::input_merge_order_for(options, options.zero_terminated);
    merge.format = lines::single_byte_format(options.zero_terminated ? '\0' : '\n');
    merge.drop_equal_lines = options.unique;
    merge.fan_in = merge_fan_in(options);
    merge.folder = tmpdir;
    merge.workers = &workers;
    merge.threads = platform::worker_count(workers);
    const platform::file output = options.has_output ? existing_output(options.output.c_str(), &merge.output_place)
                                                     : platform::file{};
    sorted.folder.paths = folders;
    merge.last_result = external::prepare_merge(merge);
    int status = 0;
    if (merge.last_result != external::input_merge_result::ok) {
        status = report_merge(merge, options, tmpdir);
    } else {
        sorted.merged_inputs = &merge;
        sorted.format = merge.format;
        sorted.workers = &workers;
        status = save(options, output, sorted);
        *output_bytes = pipeline::content_size(sorted);
        sorted.merged_inputs = nullptr;
    }
    external::release_merge(merge);
    if (output.descriptor >= 0) platform::close_file(output);
    return status;
}

// Help and version go out through stdout's stream; GNU sort's words when they could not, with
// the reason only where the last flush itself failed. GNU sort's help outgrows its stream's
// buffer, so a write fails while the help is written and the reason is lost, unless standard
// output was closed (the close then fails too).
int close_text_output(bool gnu_text_outgrows_buffer) {
    int error = 0;
    switch (platform::close_standard_stream(&error)) {
        case platform::stream_end::written: return 0;
        case platform::stream_end::failed_on_the_way: return fail("write error");
        case platform::stream_end::failed_at_close:
            if (gnu_text_outgrows_buffer && error != EBADF) return fail("write error");
            return fail("write error: %s", std::strerror(error));
    }
    return failure_status;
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
    switch (read_file_list(options->files0_from, &options->files, &message)) {
        case file_list_result::read: break;
        case file_list_result::refused: return fail("%s", message.c_str());
        case file_list_result::memory_exhausted:
            // GNU sort's words here come without its name.
            std::fputs("memory exhausted\n", stderr);
            return failure_status;
    }
    command_line_refusal refusal;
    return check_option_conflicts(*options, &refusal) ? 0 : refuse_command_line(refusal);
}

}  // namespace

int run_rowsort(int argc, const char* const* argv) {
    shell::begin_process();
    // First of all: the messages about the command line quote as the locale does, and the
    // warnings name its collation and decimal point.
    const keys::text_rules text_rules = keys::adopt_environment_locale();
    sort_options options;
    command_line_refusal refusal;
    const bool posixly_correct = std::getenv("POSIXLY_CORRECT") != nullptr;
    const obsolete_keys old_keys = obsolete_keys_for(std::getenv("_POSIX2_VERSION"), posixly_correct);
    if (!read_sort_command_line(argc, argv, posixly_correct, old_keys, &options, &refusal)) {
        return refuse_command_line(refusal);
    }
    if (options.help) {
        std::fputs(help_text(), stdout);
        return close_text_output(true);
    }
    if (options.version) {
        std::printf("rowsort (rowsift) %s\n", ROWSIFT_VERSION);
        return close_text_output(false);
    }
    if (const int status = take_file_list(&options); status != 0) return status;
    options.text = &text_rules;
    if (options.debug) {
        for (const std::string& warning : debug_warnings(options)) fail("%s", warning.c_str());
    }
    std::vector<std::string> names = options.files;
    if (names.empty()) names.emplace_back("-");
    names = inputs_with_standard_input_closed(names);

    std::uint64_t budget = options.buffer_bytes;
    if (!options.has_buffer_size) {
        std::vector<const char*> input_names;
        for (const std::string& name : names) input_names.push_back(name.c_str());
        budget = shell::memory_room_for(input_names);
    }
    // As GNU sort: every -T, in turn, else TMPDIR, else /tmp.
    std::vector<std::string> folders = options.temporary_folders;
    if (folders.empty()) folders.emplace_back(shell::temporary_folder(nullptr, "/tmp"));
    // After the command line: --batch-size is bounded by the open-file limit the run was started with.
    shell::start_run(workers, budget, options.parallel);

    inputs in;
    int status = seed_random_keys(&options);
    pipeline::sorted_input sorted;
    std::uint64_t output_bytes = 0;
    // --debug marks the lines of one sorted whole: it keeps the sort.
    const bool merging = options.merge && options.check == check_mode::none && !options.debug;
    if (status == 0 && merging) {
        status = merge_inputs(options, names, folders, sorted, &output_bytes);
    } else if (status == 0) {
        status = open_inputs(options, names, &in);
    }
    const bool checking = options.check != check_mode::none;
    if (status == 0 && !merging && checking) status = check_order(options, in, names);
    if (status == 0 && !merging && !checking) {
        pipeline::sort_settings settings;
        settings.budget = budget;
        settings.output_name = options.has_output ? options.output.c_str() : nullptr;
        settings.folders = folders;
        settings.workers = &workers;
        keys::chunk_sorting sorting{&options, options.zero_terminated ? '\0' : '\n'};
        settings.order.sort_chunk = keys::sort_keyed_chunk;
        settings.order.context = &sorting;
        settings.order.key_share = keys::key_share;
        settings.order.format = lines::single_byte_format(options.zero_terminated ? '\0' : '\n');
        settings.order.lines = keys::line_order_for(options, options.zero_terminated);
        settings.drop_equal_keys = options.unique;
        settings.restorable = names.size() == 1;
        const pipeline::sort_result result = pipeline::sort_input(in.single, settings, &sorted);
        const int read_status = finish_reading(in, names);
        status = read_status != 0 ? read_status : report(shell::failure_of(result, sorted, "."), "",
                                                          names.size() == 1 ? shown_name(names[0]) : "");
        if (status == 0) {
            output_bytes = pipeline::content_size(sorted);
            const platform::file input = options.has_output ? input_under(in, options.output.c_str()) : in.single.file;
            status = save(options, input, sorted);
        }
    }
    finish_reading(in, names);
    close_inputs(in);
    if (shell::end_run(sorted, nullptr, workers, status == reader_gone_status)) {
        const std::string output = options.has_output ? shown_name(options.output) : "'standard output'";
        status = report_failed_write(output, EPIPE, output_bytes);
    }
    return status;
}

}  // namespace rowsort
