#include "rowsort/inputs.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/file_replacement.h"
#include "platform/input_files.h"
#include "platform/standard_streams.h"
#include "rowsort/messages.h"

namespace rowsort {

namespace {

// GNU sort's words for one of several inputs that fails once the reading has begun: a folder, or
// an input that cannot be read, on its reading; one gone since it was found readable, where GNU
// sort first looks at it (its size, unless -S sets the buffer, else its open).
int refuse_joined_input(const inputs& in, const std::string& name, const platform::joined_failure& failure) {
    const std::string shown = shown_name(name);
    const char* reason = std::strerror(failure.error);
    if (failure.fault == platform::joined_fault::not_read || failure.error == EISDIR) {
        return fail("read failed: %s: %s", shown.c_str(), reason);
    }
    if (!in.buffer_set && !platform::path_exists(name.c_str())) return fail("stat failed: %s: %s", shown.c_str(), reason);
    return fail("open failed: %s: %s", shown.c_str(), reason);
}

}  // namespace

// An input that cannot be opened: a folder opens but is no input, which GNU sort finds on reading.
// GNU sort's words for an input that does not open: a check opens its one input as a file of
// its own ("open failed"), a sort opens it as a source of lines ("cannot read").
int refuse_input(const sort_options& options, const std::string& name, int error) {
    // A closed standard input: GNU sort finds it as it looks at the input's size, or, checking,
    // as it reads it.
    if (name == "-") return fail(options.check != check_mode::none ? "read failed: -: %s" : "stat failed: -: %s", std::strerror(EBADF));
    platform::name_facts facts;
    // A folder the user may not read is refused on opening, as any other input.
    if (error != EACCES && platform::look_up_name(name.c_str(), &facts) && facts.kind == platform::name_kind::directory) {
        return fail("read failed: %s: %s", shown_name(name).c_str(), std::strerror(EISDIR));
    }
    return fail(options.check != check_mode::none ? "open failed: %s: %s" : "cannot read: %s: %s",
                shown_name(name).c_str(), std::strerror(error != 0 ? error : ENOENT));
}

// With standard input closed, the first named input GNU sort opens takes its descriptor, so a "-"
// after it reads that file from where its reading ended, which is its end: such a "-" adds no
// line. A "-" before any named input stays, to be refused.
std::vector<std::string> inputs_with_standard_input_closed(const std::vector<std::string>& names) {
    if (names.size() < 2 || !platform::is_placeholder(platform::file{0})) return names;
    std::vector<std::string> kept;
    bool named_before = false;
    for (const std::string& name : names) {
        if (name == "-" && named_before) continue;
        named_before = named_before || name != "-";
        kept.push_back(name);
    }
    return kept;
}

// As GNU sort: before any input is read, each must be one the user may read (standard input
// open), so that a missing one fails the run before a FIFO ahead of it is waited on.
int check_inputs_readable(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name == "-") {
            if (platform::is_placeholder(platform::file{0})) return fail("stat failed: -: %s", std::strerror(EBADF));
            continue;
        }
        int error = 0;
        if (!platform::may_read_name(name.c_str(), &error)) {
            return fail("cannot read: %s: %s", shown_name(name).c_str(), std::strerror(error));
        }
    }
    return 0;
}

int open_inputs(const sort_options& options, const std::vector<std::string>& names, inputs* in) {
    if (names.size() == 1) {
        const lines::open_result opened = names[0] == "-" ? lines::adopt_standard_input(&in->single)
                                                          : lines::open_input(names[0].c_str(), &in->single, false);
        if (opened == lines::open_result::ok) return 0;
        return refuse_input(options, names[0], in->single.error);
    }
    if (const int status = check_inputs_readable(names); status != 0) return status;
    in->buffer_set = options.has_buffer_size;
    in->places = new (std::nothrow) platform::inode_place[names.size()];
    if (in->places == nullptr) return fail("memory exhausted");
    in->place_count = names.size();
    const char end = options.zero_terminated ? '\0' : '\n';
    int error = 0;
    if (!platform::start_joining(names.data(), names.size(), end, in->places, &in->joined, &error)) {
        // Out of descriptors before the first input is reached: that input is the one not opened.
        if (error == EMFILE || error == ENFILE) {
            return fail("open failed: %s: %s", shown_name(names[0]).c_str(), std::strerror(error));
        }
        return fail("memory exhausted");
    }
    in->single.file = in->joined.read_end;
    return 0;
}

// Ends the reading; for joined inputs, 0 when every one was read whole.
int finish_reading(inputs& in, const std::vector<std::string>& names) {
    if (in.joined.state == nullptr) return 0;
    in.single.file = platform::file{};
    platform::joined_failure failure;
    if (platform::finish_joining(in.joined, &failure)) return 0;
    return refuse_joined_input(in, names[failure.input], failure);
}

void close_inputs(inputs& in) {
    if (in.output_input.descriptor >= 0) platform::close_file(in.output_input);
    in.output_input = platform::file{};
    delete[] in.places;
    in.places = nullptr;
    lines::close_input(in.single);
}

// The input the output `name` leads to, for output/ to keep whole while it is replaced: the one
// input itself, or, of joined inputs (all closed by now), the file under the name when it is in
// the place one of them was opened at; none when the output is no input.
platform::file input_under(inputs& in, const char* name) {
    if (in.places == nullptr) return in.single.file;
    // Only a regular file can be an input kept whole; opening a FIFO by name would wait for a
    // writer.
    platform::name_facts facts;
    if (!platform::look_up_name(name, &facts) || facts.kind != platform::name_kind::regular) return platform::file{};
    platform::file output;
    platform::input_kind kind{};
    if (!platform::open_any_input(name, &output, &kind)) return platform::file{};
    platform::inode_place place;
    if (platform::find_inode_place(output, &place)) {
        for (std::size_t i = 0; i < in.place_count; ++i) {
            if (!platform::same_inode_place(in.places[i], place)) continue;
            in.output_input = output;
            return output;
        }
    }
    platform::close_file(output);
    return platform::file{};
}

}  // namespace rowsort
