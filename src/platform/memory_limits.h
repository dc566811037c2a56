// How much more memory this process may take before an allocation fails or the kernel steps in:
// the least room left under the address-space and data-size limits, the memory cgroup the process
// sits in and each of its ancestors (v1 and v2; its reclaimable file cache not counted as used),
// and the memory the kernel reckons available.
// Read afresh from /proc and the cgroup file systems on each call; a source that cannot be read
// does not count. Never fails, never prints, never allocates.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The room when no source sets a limit, or none can be read.
constexpr std::uint64_t no_memory_limit = UINT64_MAX;

// Which source leaves the least room, so that a message can name it.
enum class memory_limit {
    none,              // no source known: bytes is no_memory_limit
    address_space,     // RLIMIT_AS
    data_size,         // RLIMIT_DATA
    control_group,     // a memory cgroup, the process's own or an ancestor
    available_memory,  // MemAvailable of /proc/meminfo
};

struct memory_room {
    std::uint64_t bytes = no_memory_limit;
    memory_limit tightest = memory_limit::none;
};

// The least room over all the sources, each being its limit less what is already in use there
// (nothing when the use has passed the limit); ties go to the source listed first above. Takes
// about 100 KiB of stack for its buffers.
memory_room memory_room_left();

// True when an address-space or data-size limit is set: limits that count every byte the process
// maps, touched or not, so that even a small run must keep within them. Two system calls; reads
// no file.
bool mapping_limit_set();

// Under an address-space limit, keeps the allocator to one heap, and gives every large block back
// when it is freed. Each thread that allocates would otherwise get a heap of its own, mapped whole
// (64 MiB) up front, and the limit counts every mapped byte: two or three such heaps take what
// the budget left for the chunk. Call before any thread starts; no effect where the allocator
// has no such settings.
void fit_allocator_to_address_limit();

// --- One cgroup hierarchy, on its own for tests that lay out cgroup files in a folder -----------

enum class cgroup_version { v1, v2 };

// The least room, limit less use, over a cgroup and each of its ancestors up to the root of the
// mount: `mount_point` is where the hierarchy (or the part of it holding the cgroup) is mounted,
// `below_root` the cgroup's path under the mount's root ("" for that root, else "/a/b"). Reads
// memory.max and memory.current (v2) or memory.limit_in_bytes and memory.usage_in_bytes (v1) at
// each level; a level lacking either file, or setting no limit, does not count. The use is less
// the inactive file cache of the level's memory.stat (inactive_file, v1's total_inactive_file),
// which the kernel reclaims before it refuses memory, and never below 0; a level whose memory.stat
// is missing or unreadable, or lacks that entry, counts its whole use. False when no level counts
// or the paths are too long to name a file.
bool cgroup_room(std::string_view mount_point, std::string_view below_root, cgroup_version version,
                 std::uint64_t* room);

}  // namespace platform
