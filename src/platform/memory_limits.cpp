#include "platform/memory_limits.h"

#include <cstring>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include "platform/input_files.h"
#include "platform/memory_text.h"

namespace platform {

namespace {

// Every file read whole here (/proc/self/status, /proc/meminfo, /proc/self/cgroup, a cgroup value
// file) is a few kilobytes at most. /proc/self/mountinfo grows with the host's mounts and is read
// in pieces of this size: a cgroup line, two paths of at most PATH_MAX and a few options, fits
// whole, so a line too long for it is no line we look for.
constexpr std::size_t text_buffer_bytes = std::size_t{64} << 10;

// Room after a cgroup folder's path for the longest value file name, "/memory.limit_in_bytes",
// and the NUL.
constexpr std::size_t file_name_room = 32;

// A cgroup's memory.stat is some 70 short lines (under 3 KiB) on current kernels; one that grows
// past this only loses its cache discount.
constexpr std::size_t stat_buffer_bytes = std::size_t{16} << 10;

// Never blocks on a FIFO put where a /proc or cgroup file should be.
int open_text(const char* path) { return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }

// The whole of a small file; false when it cannot be read or does not fit.
bool read_whole_text(const char* path, char* into, std::size_t capacity, std::size_t* length) {
    const int descriptor = open_text(path);
    if (descriptor < 0) return false;
    // /proc files hand out a page or a record per read, so read on to the end.
    std::uint64_t got = 0;
    const bool read_all = read_stream(file{descriptor}, into, capacity, &got) && got < capacity;
    close(descriptor);
    if (!read_all) return false;
    *length = static_cast<std::size_t>(got);
    return true;
}

void take_tighter(memory_room* room, memory_limit source, std::uint64_t bytes) {
    if (bytes < room->bytes) {
        room->bytes = bytes;
        room->tightest = source;
    }
}

std::uint64_t room_under(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

void take_resource_limit(memory_room* room, memory_limit source, int resource, std::uint64_t used) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    take_tighter(room, source, room_under(static_cast<std::uint64_t>(limit.rlim_cur), used));
}

// A hierarchy's search for the process's memory cgroup: its path there, and the mount it is
// reached through.
struct hierarchy_search {
    cgroup_version version = cgroup_version::v1;
    bool wanted = false;  // /proc/self/cgroup names the process's cgroup in this hierarchy
    char own_path[longest_path];
    std::size_t own_length = 0;
    cgroup_mount mount;
};

// Streams /proc/self/mountinfo through `buffer` (text_buffer_bytes long), a piece of whole lines
// at a time, once for every hierarchy: the file is long on a host with many mounts, and the
// kernel writes it afresh at each read.
void find_cgroup_mounts(hierarchy_search* searches, std::size_t count, char* buffer) {
    const int descriptor = open_text("/proc/self/mountinfo");
    if (descriptor < 0) return;
    const auto consider = [searches, count](std::string_view lines) {
        for (std::size_t k = 0; k < count; ++k) {
            hierarchy_search& search = searches[k];
            if (!search.wanted) continue;
            consider_cgroup_mounts(lines, search.version, std::string_view(search.own_path, search.own_length),
                                   &search.mount);
        }
    };
    std::size_t held = 0;   // the start of an unfinished line, kept at the front of the buffer
    bool skipping = false;  // inside a line longer than the buffer
    for (;;) {
        std::uint64_t got = 0;
        if (!read_stream(file{descriptor}, buffer + held, text_buffer_bytes - held, &got)) break;
        std::string_view text(buffer, held + static_cast<std::size_t>(got));
        const bool at_end = text.size() < text_buffer_bytes;
        if (skipping) {
            const std::size_t end = text.find('\n');
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            skipping = end == std::string_view::npos;
        }
        const std::size_t last_end = text.rfind('\n');
        const std::size_t whole = last_end == std::string_view::npos ? 0 : last_end + 1;
        consider(text.substr(0, whole));
        const std::string_view unfinished = text.substr(whole);
        if (at_end) {
            consider(unfinished);
            break;
        }
        if (unfinished.size() == text_buffer_bytes) {
            skipping = true;
            held = 0;
        } else {
            std::memmove(buffer, unfinished.data(), unfinished.size());
            held = unfinished.size();
        }
    }
    close(descriptor);
}

// The room left in the process's memory cgroup of each hierarchy (v1 and v2: a hybrid host mounts
// both, and the memory controller is on only one of them) and its ancestors, taken into `room`.
// `text` is a buffer of text_buffer_bytes.
void take_cgroup_rooms(memory_room* room, char* text) {
    std::size_t length = 0;
    if (!read_whole_text("/proc/self/cgroup", text, text_buffer_bytes, &length)) return;
    hierarchy_search searches[2];
    searches[0].version = cgroup_version::v1;
    searches[1].version = cgroup_version::v2;
    bool any = false;
    for (hierarchy_search& search : searches) {
        std::string_view own;
        if (!find_own_cgroup(std::string_view(text, length), search.version, &own) || own.size() > longest_path) {
            continue;
        }
        // The buffer is about to hold mountinfo.
        own.copy(search.own_path, own.size());
        search.own_length = own.size();
        search.wanted = true;
        any = true;
    }
    if (!any) return;
    find_cgroup_mounts(searches, 2, text);
    for (const hierarchy_search& search : searches) {
        std::uint64_t cgroup_left = 0;
        if (search.wanted && search.mount.found &&
            cgroup_room(std::string_view(search.mount.mount_point, search.mount.mount_point_length),
                        search.mount.below_root, search.version, &cgroup_left)) {
            take_tighter(room, memory_limit::control_group, cgroup_left);
        }
    }
}

// Names the file `name` of the cgroup folder whose path fills path[0, folder_length); `path` has
// room for the name after it.
void name_cgroup_file(char* path, std::size_t folder_length, const char* name) {
    std::memcpy(path + folder_length, name, std::strlen(name) + 1);
}

// One value file of the cgroup folder whose path fills path[0, folder_length).
bool read_cgroup_value(char* path, std::size_t folder_length, const char* name,
                       bool (*parse)(std::string_view, std::uint64_t*), std::uint64_t* value) {
    name_cgroup_file(path, folder_length, name);
    char text[64];
    std::size_t length = 0;
    return read_whole_text(path, text, sizeof text, &length) && parse(std::string_view(text, length), value);
}

// The inactive file cache of the cgroup folder whose path fills path[0, folder_length), from its
// memory.stat; `stat` is a buffer of stat_buffer_bytes. The usage counts this page cache, but the
// kernel drops it before it fails an allocation or calls the OOM killer, so it is room to take.
// The active file cache stays counted: the kernel takes it back only under pressure, at the cost
// of rereads by the cgroup's other work.
bool read_inactive_file_cache(char* path, std::size_t folder_length, cgroup_version version, char* stat,
                              std::uint64_t* bytes) {
    name_cgroup_file(path, folder_length, "/memory.stat");
    std::size_t length = 0;
    // v1's plain counters leave out the cgroup's children, whose memory its usage takes in; the
    // total_ ones count them too. v2 counts the whole subtree under the plain names.
    const char* const key = version == cgroup_version::v2 ? "inactive_file" : "total_inactive_file";
    return read_whole_text(path, stat, stat_buffer_bytes, &length) &&
           find_cgroup_stat(std::string_view(stat, length), key, bytes);
}

}  // namespace

bool mapping_limit_set() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
    return getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

memory_room memory_room_left() {
    memory_room room;
    char text[text_buffer_bytes];
    std::size_t length = 0;

    // The kernel counts RLIMIT_AS against the whole address space, VmSize. Since Linux 4.7 it
    // counts RLIMIT_DATA against every private writable mapping that is not a stack: the heap,
    // anonymous mappings such as allocate_block's, writable data of mapped files. That sum is
    // exactly what it reports as VmData (mm->data_vm).
    // Without either limit (the usual case) the use they count is not read.
    if (mapping_limit_set() && read_whole_text("/proc/self/status", text, sizeof text, &length)) {
        const std::string_view status(text, length);
        std::uint64_t used = 0;
        if (find_kib_field(status, "VmSize", &used)) {
            take_resource_limit(&room, memory_limit::address_space, RLIMIT_AS, used);
        }
        if (find_kib_field(status, "VmData", &used)) {
            take_resource_limit(&room, memory_limit::data_size, RLIMIT_DATA, used);
        }
    }

    take_cgroup_rooms(&room, text);

    std::uint64_t available = 0;
    if (read_whole_text("/proc/meminfo", text, sizeof text, &length) &&
        find_kib_field(std::string_view(text, length), "MemAvailable", &available)) {
        take_tighter(&room, memory_limit::available_memory, available);
    }
    return room;
}

void fit_allocator_to_address_limit() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    mallopt(M_ARENA_MAX, 1);
    // A fixed threshold: large blocks always mapped, and unmapped when freed. Otherwise the first
    // large block freed raises it, and later ones of that size stay in the heap after their free.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

bool cgroup_room(std::string_view mount_point, std::string_view below_root, cgroup_version version,
                 std::uint64_t* room) {
    char path[2 * longest_path + file_name_room];
    if (mount_point.size() + below_root.size() + file_name_room > sizeof path) return false;
    mount_point.copy(path, mount_point.size());
    below_root.copy(path + mount_point.size(), below_root.size());
    const bool v2 = version == cgroup_version::v2;
    const char* const limit_name = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* const usage_name = v2 ? "/memory.current" : "/memory.usage_in_bytes";

    char stat[stat_buffer_bytes];
    bool counted = false;
    std::uint64_t least = no_memory_limit;
    std::size_t level = below_root.size();  // the folder is path[0, mount point + level)
    for (;;) {
        const std::size_t folder_length = mount_point.size() + level;
        std::uint64_t limit = 0;
        std::uint64_t used = 0;
        if (read_cgroup_value(path, folder_length, limit_name, read_cgroup_limit, &limit) &&
            limit != no_memory_limit &&
            read_cgroup_value(path, folder_length, usage_name, read_cgroup_usage, &used)) {
            std::uint64_t inactive_cache = 0;
            // The two files are read at different moments, so the cache may already exceed the use.
            if (read_inactive_file_cache(path, folder_length, version, stat, &inactive_cache)) {
                used = inactive_cache < used ? used - inactive_cache : 0;
            }
            const std::uint64_t left = room_under(limit, used);
            if (left < least) least = left;
            counted = true;
        }
        if (level == 0) break;
        const std::size_t parent_end = below_root.rfind('/', level - 1);
        level = parent_end == std::string_view::npos ? 0 : parent_end;
    }
    if (counted) *room = least;
    return counted;
}

}  // namespace platform
