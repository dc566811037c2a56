// Memory sizes as text, read without touching the host: the "Name: N kB" fields of /proc/meminfo
// and /proc/self/status, the value files and memory.stat of a memory cgroup, the process's own
// lines in /proc/self/cgroup, the cgroup mounts in /proc/self/mountinfo, and the decimal numbers
// they and a user's memory setting are written in. Pure functions over text the caller has read,
// so that tests can feed them fixtures; none allocates. Malformed text is reported by the result,
// never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/memory_limits.h"
#include "platform/platform.h"

namespace platform {

// A whole run of decimal digits, nothing else; false when empty or past 64 bits, leaving *value
// alone. Leading zeros are allowed.
bool read_decimal(std::string_view digits, std::uint64_t* value);

// How many ASCII digits `text` starts with: the number part of a text whose unit or other field
// follows the digits directly.
std::size_t leading_digits(std::string_view text);

// The field `name` of a /proc/meminfo or /proc/self/status text, "Name:   1234 kB" at the start
// of a line, in bytes. False when the field is missing, lacks the kB unit, has anything after it,
// or is more bytes than 64 bits hold.
bool find_kib_field(std::string_view text, std::string_view name, std::uint64_t* bytes);

// A cgroup limit file (memory.max, memory.limit_in_bytes): a decimal number of bytes and a line
// end. "max" (v2) and v1's way of writing no limit, a value just below 2^63, give no_memory_limit.
bool read_cgroup_limit(std::string_view text, std::uint64_t* bytes);

// A cgroup usage file (memory.current, memory.usage_in_bytes): a decimal number and a line end.
bool read_cgroup_usage(std::string_view text, std::uint64_t* bytes);

// The entry `key` of a cgroup's memory.stat ("key value" lines, bytes for memory amounts), the
// first line whose first word is `key`. False when no line has it or its value is not a decimal
// number ending the line.
bool find_cgroup_stat(std::string_view text, std::string_view key, std::uint64_t* value);

// The process's cgroup path in /proc/self/cgroup ("id:controllers:path" lines): for v1 the
// hierarchy whose controllers include memory, for v2 the "0::" line. `*path` views `text`.
bool find_own_cgroup(std::string_view text, cgroup_version version, std::string_view* path);

// The mount through which a cgroup's files are reached.
struct cgroup_mount {
    bool found = false;
    char mount_point[longest_path];  // decoded from mountinfo's escapes; not NUL-terminated
    std::size_t mount_point_length = 0;
    std::size_t root_length = 0;     // of the mount's root within the hierarchy, "/" being 1
    std::string_view below_root;     // the cgroup's path under that root, "" or "/a/b"; views own_path
};

// Looks through whole lines of /proc/self/mountinfo for mounts of the memory hierarchy of
// `version` (v1: a "cgroup" file system with the memory option; v2: "cgroup2") whose root holds
// `own_path`. Of several, the one with the shortest root wins: from it the most ancestors can be
// seen. Meant to be called on successive pieces of the file, each made of whole lines, with the
// same `best`; malformed lines are passed over.
void consider_cgroup_mounts(std::string_view lines, cgroup_version version, std::string_view own_path,
                            cgroup_mount* best);

}  // namespace platform
