// A temporary file spread over several unnamed files, stripe after stripe in turn, which reads,
// writes, gives back ranges, sizes and closes as one file through the calls of platform.h and
// temporary_files.h. The kernel takes one write into a file at a time (ext4 and tmpfs hold the
// file's lock for the whole copy), so a file that every worker writes at once is written at one
// thread's pace; spread over parts, writes at different places go in at once, each part taking
// two at a time (one in the kernel, one ready to follow). Its parts are closed at once, each on a
// thread of its own where one can be had: freeing a part's blocks may wait on the device.
// Reports failure by result.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

inline constexpr unsigned most_file_stripes = 16;

struct file_stripes {
    unsigned count = 0;
    std::uint64_t stripe_bytes = 0;
    int descriptors[most_file_stripes] = {};
    std::atomic<int> writing[most_file_stripes] = {};  // writes under way into each part
    std::atomic<int> write_error{0};  // the error number of the first write that failed, 0 for none
};

// Creates a file of up to `parts` parts with stripes of `stripe_bytes`, each part as
// create_unnamed_file makes it, part i in folders[i % folder_count], so that the file's bytes are
// shared among the folders. Each folder takes a part where `parts` reach it: fails where one of
// those cannot be made (the file system's reason stays the last error, *failed_folder its index),
// or for lack of memory; further parts only speed writes up, and where they cannot be made the
// file has fewer.
bool create_striped_file(const char* const* folders, unsigned folder_count, unsigned parts, std::uint64_t stripe_bytes,
                         file* created, unsigned* failed_folder);

// What the calls of platform.h and temporary_files.h do for a file with stripes.
bool read_striped(const file_stripes& stripes, char* into, std::uint64_t size, std::uint64_t offset, std::uint64_t* got);
bool write_striped(file_stripes& stripes, const char* bytes, std::uint64_t size, std::uint64_t offset);
bool release_striped(const file_stripes& stripes, std::uint64_t offset, std::uint64_t size);
bool size_of_striped(const file_stripes& stripes, std::uint64_t* size);
bool close_striped(file_stripes* stripes);

}  // namespace platform
