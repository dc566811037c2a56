#include "rowsort/file_list.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/input_files.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "rowsort/option_values.h"

namespace rowsort {

namespace {

using option_values::quoted_for_shell;
using option_values::quoted_where_needed;

constexpr std::uint64_t read_step = 64 * 1024;

bool refuse_list(std::string* message, std::string text) {
    *message = std::move(text);
    return false;
}

// The whole content of `opened`, read to its end; false on a read error.
bool read_whole(platform::file opened, std::string* text) {
    for (;;) {
        const std::size_t held = text->size();
        text->resize(held + read_step);
        std::uint64_t got = 0;
        if (!platform::read_stream(opened, text->data() + held, read_step, &got)) return false;
        text->resize(held + static_cast<std::size_t>(got));
        if (got < read_step) return true;
    }
}

}  // namespace

bool read_file_list(const std::string& source, std::vector<std::string>* names, std::string* message) {
    const std::string cannot_read = "cannot read file names from " + quoted_for_shell(source);
    platform::file opened{0};
    const bool standard_input = source == "-";
    if (standard_input) {
        if (platform::is_placeholder(opened)) return refuse_list(message, cannot_read);
    } else {
        platform::input_kind kind{};
        errno = source.empty() ? ENOENT : 0;
        if (source.empty() || !platform::open_any_input(source.c_str(), &opened, &kind)) {
            // An open that worked on something no stream (a folder) leaves errno as it was: GNU
            // sort opens that too and fails on reading it.
            if (errno == 0) return refuse_list(message, cannot_read);
            return refuse_list(message, "open failed: " + quoted_where_needed(source) + ": " + std::strerror(errno));
        }
    }
    std::string text;
    const bool read = read_whole(opened, &text);
    if (!standard_input) platform::close_file(opened);
    if (!read) return refuse_list(message, cannot_read);
    if (text.empty()) return refuse_list(message, "no input from " + quoted_for_shell(source));

    names->clear();
    std::size_t number = 0;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\0', begin);
        if (end == std::string::npos) end = text.size();  // the last name may lack its NUL
        ++number;
        std::string name = text.substr(begin, end - begin);
        if (name.empty()) {
            return refuse_list(message, quoted_where_needed(source) + ":" + std::to_string(number) +
                                            ": invalid zero-length file name");
        }
        // GNU sort refuses it whichever file the list came from, in the same words.
        if (name == "-") {
            return refuse_list(message, "when reading file names from stdin, no file name of '-' allowed");
        }
        names->push_back(std::move(name));
        begin = end + 1;
    }
    return true;
}

}  // namespace rowsort
