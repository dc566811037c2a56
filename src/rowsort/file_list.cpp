#include "rowsort/file_list.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "platform/input_files.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "rowsort/option_values.h"

namespace rowsort {

namespace {

using option_values::quoted_for_shell;
using option_values::quoted_where_needed;

constexpr std::size_t first_room = 64 * 1024;

bool refuse_list(std::string* message, std::string text) {
    *message = std::move(text);
    return false;
}

file_list_result refused(std::string* message, std::string text) {
    *message = std::move(text);
    return file_list_result::refused;
}

// A list's bytes, in a block that grows by doubling; a list without end (/dev/zero) runs out of
// memory here, which is reported, never thrown.
struct list_text {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t room = 0;
    list_text() = default;
    list_text(const list_text&) = delete;
    list_text& operator=(const list_text&) = delete;
    ~list_text() { std::free(bytes); }
};

enum class whole_read { read, read_failed, memory_exhausted };

whole_read read_whole(platform::file opened, list_text* text) {
    for (;;) {
        if (text->size == text->room) {
            const std::size_t grown = text->room == 0 ? first_room : text->room * 2;
            if (grown < text->room) return whole_read::memory_exhausted;
            void* larger = std::realloc(text->bytes, grown);
            if (larger == nullptr) return whole_read::memory_exhausted;
            text->bytes = static_cast<char*>(larger);
            text->room = grown;
        }
        const std::uint64_t want = text->room - text->size;
        std::uint64_t got = 0;
        if (!platform::read_stream(opened, text->bytes + text->size, want, &got)) return whole_read::read_failed;
        text->size += static_cast<std::size_t>(got);
        if (got < want) return whole_read::read;
    }
}

// The names of a list read whole, or the first fault of the list as GNU sort words it.
bool split_names(const std::string& source, std::string_view text, std::vector<std::string>* names,
                 std::string* message) {
    names->clear();
    std::size_t number = 0;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\0', begin);
        if (end == std::string_view::npos) end = text.size();  // the last name may lack its NUL
        ++number;
        const std::string_view name = text.substr(begin, end - begin);
        if (name.empty()) {
            return refuse_list(message, quoted_where_needed(source) + ":" + std::to_string(number) +
                                            ": invalid zero-length file name");
        }
        // GNU sort refuses it whichever file the list came from, in the same words.
        if (name == "-") {
            return refuse_list(message, "when reading file names from stdin, no file name of '-' allowed");
        }
        names->emplace_back(name);
        begin = end + 1;
    }
    return true;
}

file_list_result read_list(const std::string& source, std::vector<std::string>* names, std::string* message) {
    const std::string cannot_read = "cannot read file names from " + quoted_for_shell(source);
    platform::file opened{0};
    const bool standard_input = source == "-";
    if (standard_input) {
        if (platform::is_placeholder(opened)) return refused(message, cannot_read);
    } else {
        platform::input_kind kind{};
        int error = ENOENT;
        if (!platform::open_input_reporting(source.c_str(), &opened, &kind, &error)) {
            // What opens but is no stream (a folder), or is a closed standard descriptor, GNU sort
            // opens too, and fails on reading it.
            if (error == EISDIR || error == ENODEV || error == EBADF) return refused(message, cannot_read);
            return refused(message, "open failed: " + quoted_where_needed(source) + ": " + std::strerror(error));
        }
    }
    list_text text;
    const whole_read read = read_whole(opened, &text);
    if (!standard_input) platform::close_file(opened);
    if (read == whole_read::memory_exhausted) return file_list_result::memory_exhausted;
    if (read == whole_read::read_failed) return refused(message, cannot_read);
    if (text.size == 0) return refused(message, "no input from " + quoted_for_shell(source));
    const bool split = split_names(source, std::string_view(text.bytes, text.size), names, message);
    return split ? file_list_result::read : file_list_result::refused;
}

}  // namespace

file_list_result read_file_list(const std::string& source, std::vector<std::string>* names, std::string* message) {
    // The names and the messages are strings, which report a failed allocation by throwing: a
    // list too long for memory becomes this result instead.
    try {
        return read_list(source, names, message);
    } catch (const std::bad_alloc&) {
        names->clear();
        return file_list_result::memory_exhausted;
    }
}

}  // namespace rowsort
