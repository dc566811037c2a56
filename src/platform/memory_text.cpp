#include "platform/memory_text.h"

#include <cstring>

namespace platform {

namespace {

// cgroup v1 writes "no limit" as the largest page count it keeps times the page size: just below
// 2^63 for any page size (9223372036854771712 with 4 KiB pages). No limit anyone sets comes near
// 2^62 bytes, so everything from there on reads as none.
constexpr std::uint64_t v1_unlimited_floor = std::uint64_t{1} << 62;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The kernel ends each value file with one line end.
bool read_value_line(std::string_view text, std::uint64_t* value) {
    if (text.empty() || text.back() != '\n') return false;
    return read_decimal(text.substr(0, text.size() - 1), value);
}

// Takes the field up to the next `separator` off `*rest` (a line, with '\n'); the separator is
// dropped.
std::string_view take_field(std::string_view* rest, char separator) {
    const std::size_t end = rest->find(separator);
    const std::string_view field = rest->substr(0, end);
    *rest = end == std::string_view::npos ? std::string_view{} : rest->substr(end + 1);
    return field;
}

bool list_holds(std::string_view comma_list, std::string_view item) {
    while (!comma_list.empty()) {
        if (take_field(&comma_list, ',') == item) return true;
    }
    return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// mountinfo writes a space, tab, line end or backslash in a path as a backslash and three octal
// digits. False for a malformed escape, an escaped NUL, or a path longer than `capacity`.
bool decode_path(std::string_view escaped, char* into, std::size_t capacity, std::size_t* length) {
    std::size_t out = 0;
    for (std::size_t at = 0; at < escaped.size(); ++at) {
        char c = escaped[at];
        if (c == '\\') {
            if (at + 3 >= escaped.size()) return false;
            unsigned code = 0;
            for (std::size_t k = 1; k <= 3; ++k) {
                const char digit = escaped[at + k];
                if (digit < '0' || digit > '7') return false;
                code = code * 8 + static_cast<unsigned>(digit - '0');
            }
            if (code == 0 || code > 0xFF) return false;  // a NUL would cut the path short
            c = static_cast<char>(code);
            at += 3;
        }
        if (out == capacity) return false;
        into[out++] = c;
    }
    *length = out;
    return true;
}

// The part of `path` under `root`, both absolute: "" when they are the same cgroup, "/c" for
// root "/a/b" and path "/a/b/c". False when `path` is not at or under `root`.
bool path_below(std::string_view root, std::string_view path, std::string_view* below) {
    if (path.empty() || path.front() != '/') return false;
    if (root == "/") {
        *below = path == "/" ? std::string_view{} : path;
        return true;
    }
    if (path.substr(0, root.size()) != root) return false;
    if (path.size() > root.size() && path[root.size()] != '/') return false;
    *below = path.substr(root.size());
    return true;
}

// One mountinfo line: "id parent major:minor root mount-point options [optional...] - type
// source super-options". Keeps it in `best` when it mounts the wanted hierarchy at a shorter root.
void consider_mount_line(std::string_view line, cgroup_version version, std::string_view own_path,
                         cgroup_mount* best) {
    std::string_view rest = line;
    for (int field = 0; field < 3; ++field) {
        if (take_field(&rest, ' ').empty()) return;
    }
    const std::string_view root = take_field(&rest, ' ');
    const std::string_view mount_point = take_field(&rest, ' ');
    if (root.empty() || mount_point.empty() || take_field(&rest, ' ').empty()) return;
    // Optional fields, as many as there are, up to the lone "-".
    for (;;) {
        if (rest.empty()) return;
        if (take_field(&rest, ' ') == "-") break;
    }
    const std::string_view type = take_field(&rest, ' ');
    if (take_field(&rest, ' ').empty()) return;  // the source
    const std::string_view super_options = take_field(&rest, ' ');
    if (version == cgroup_version::v2) {
        if (type != "cgroup2") return;
    } else if (type != "cgroup" || !list_holds(super_options, "memory")) {
        return;
    }

    char decoded_root[longest_path];
    std::size_t root_length = 0;
    if (!decode_path(root, decoded_root, sizeof decoded_root, &root_length)) return;
    if (best->found && root_length >= best->root_length) return;
    std::string_view below;
    if (!path_below(std::string_view(decoded_root, root_length), own_path, &below)) return;
    char decoded_mount_point[longest_path];
    std::size_t mount_point_length = 0;
    if (!decode_path(mount_point, decoded_mount_point, sizeof decoded_mount_point, &mount_point_length)) return;
    std::memcpy(best->mount_point, decoded_mount_point, mount_point_length);
    best->found = true;
    best->mount_point_length = mount_point_length;
    best->root_length = root_length;
    best->below_root = below;
}

}  // namespace

bool read_decimal(std::string_view digits, std::uint64_t* value) {
    if (digits.empty()) return false;
    std::uint64_t result = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

std::size_t leading_digits(std::string_view text) {
    std::size_t count = 0;
    while (count < text.size() && is_digit(text[count])) ++count;
    return count;
}

bool find_kib_field(std::string_view text, std::string_view name, std::uint64_t* bytes) {
    while (!text.empty()) {
        std::string_view line = take_field(&text, '\n');
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') {
            continue;
        }
        line.remove_prefix(name.size() + 1);
        std::size_t at = 0;
        while (at < line.size() && is_blank(line[at])) ++at;
        const std::size_t digits = leading_digits(line.substr(at));
        std::uint64_t kib = 0;
        if (!read_decimal(line.substr(at, digits), &kib)) return false;
        if (line.substr(at + digits) != " kB" || kib > UINT64_MAX / 1024) return false;
        *bytes = kib * 1024;
        return true;
    }
    return false;
}

bool read_cgroup_limit(std::string_view text, std::uint64_t* bytes) {
    if (text == "max\n") {
        *bytes = no_memory_limit;
        return true;
    }
    std::uint64_t value = 0;
    if (!read_value_line(text, &value)) return false;
    *bytes = value >= v1_unlimited_floor ? no_memory_limit : value;
    return true;
}

bool read_cgroup_usage(std::string_view text, std::uint64_t* bytes) { return read_value_line(text, bytes); }

bool find_cgroup_stat(std::string_view text, std::string_view key, std::uint64_t* value) {
    while (!text.empty()) {
        std::string_view line = take_field(&text, '\n');
        if (take_field(&line, ' ') != key) continue;
        return read_decimal(line, value);
    }
    return false;
}

bool find_own_cgroup(std::string_view text, cgroup_version version, std::string_view* path) {
    while (!text.empty()) {
        const std::string_view line = take_field(&text, '\n');
        // The path is everything after the second colon, colons in it included.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos || first == 0) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view own = line.substr(second + 1);
        if (own.empty() || own.front() != '/') continue;
        const bool wanted = version == cgroup_version::v2 ? id == "0" && controllers.empty()
                                                          : list_holds(controllers, "memory");
        if (!wanted) continue;
        *path = own;
        return true;
    }
    return false;
}

void consider_cgroup_mounts(std::string_view lines, cgroup_version version, std::string_view own_path,
                            cgroup_mount* best) {
    while (!lines.empty()) consider_mount_line(take_field(&lines, '\n'), version, own_path, best);
}

}  // namespace platform
