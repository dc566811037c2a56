// What the lines of a file are, computed the plain way, for tests and fuzz targets to check the
// line store against: an LF ends a line and a CR right before it belongs to the line end; bytes
// after the last LF form a last line.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> lines_of(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] != '\n') continue;
        const std::size_t end = at > begin && bytes[at - 1] == '\r' ? at - 1 : at;
        lines.push_back(bytes.substr(begin, end - begin));
        begin = at + 1;
    }
    if (begin < bytes.size()) lines.push_back(bytes.substr(begin));
    return lines;
}

}  // namespace testing_support
