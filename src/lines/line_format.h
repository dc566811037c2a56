// How lines end, in the text read and in the text written: part of the run's ordering, chosen by
// the front end and handed to every step that cuts, counts or writes lines (the line store, the
// block writer, the runs). rowsift's lines end at an LF, a CR just before it belonging to the
// line end, and go out with CR LF; rowsort's end at an LF (or a NUL) that is their only line-end
// byte, and go out with the same byte.
#pragma once

#include <cstdint>

namespace lines {

struct line_format {
    char end = '\n';               // the byte that ends a line
    bool cr_belongs_to_end = true; // a CR just before `end` is part of the line end, not the line
    char written_end[2] = {'\r', '\n'};
    unsigned written_end_bytes = 2;  // 1 or 2; the last written byte is always `end`
};

inline constexpr std::uint64_t no_line_end = UINT64_MAX;

// Where a line written in `format` ends: it begins at bytes[begin] and the line-end byte found
// after it is bytes[end_byte]. The offset of the first line-end byte, or no_line_end where the
// bytes before do not match the written end (the text is not one this program wrote).
inline std::uint64_t written_line_end(const line_format& format, const char* bytes, std::uint64_t begin,
                                      std::uint64_t end_byte) {
    if (format.written_end_bytes == 1) return end_byte;
    if (end_byte == begin || bytes[end_byte - 1] != format.written_end[0]) return no_line_end;
    return end_byte - 1;
}

// rowsort's format: lines end at `end` alone and go out with it.
inline line_format single_byte_format(char end) {
    line_format f;
    f.end = end;
    f.cr_belongs_to_end = false;
    f.written_end[0] = end;
    f.written_end[1] = '\0';
    f.written_end_bytes = 1;
    return f;
}

}  // namespace lines
