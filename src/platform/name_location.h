// Finding what a name leads to, by the kernel's own lookup (it follows the symbolic links, under
// its own rules for them): the kind of file, the real path of its folder and its name there, or
// the free name a chain of links ends at. Every call reports failure by its result and never
// prints. Paths are plain strings of at most longest_path bytes.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// A folder held open by descriptor, for looking names up and making files in it.
struct folder {
    int descriptor = -1;
};

enum class name_kind { missing, regular, directory, other };

struct name_facts {
    name_kind kind = name_kind::missing;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
};

// What `name` leads to, following symbolic links. A name that does not exist, or a link that
// leads nowhere, is `missing`. Fails for any other reason the name cannot be looked up (a folder
// on the way that is missing or may not be searched, a link loop).
bool look_up_name(const char* name, name_facts* facts);

// Where an output name leads, found by the kernel's own lookup: it follows every symbolic link
// itself, so that its rules for following them (fs.protected_symlinks in sticky world-writable
// folders) apply as they do to any open of the name.
struct located_name {
    name_facts facts;
    folder in;    // regular or missing: the folder the file lies in or would be created in
    file target;  // regular: the file itself, held only for looking at (no read, no write)
};

// Finds what `name` leads to, and for a regular file or a free name writes the real path of its
// folder into `folder_path` and its name there into `last_name` (longest_path bytes each). An
// existing file is the one the kernel's lookup of the name opens; a regular one's folder and name
// are checked to lead to that very file. A missing name, or a chain of links that ends at a
// missing name, leads to that name in its folder, each link of the chain read only once the
// kernel has agreed to follow it; where a name of the chain changes meanwhile, the name is looked
// up anew (EAGAIN after a few tries). Anything that is neither a regular file nor a folder (a
// FIFO, a device, a socket) is found with its kind alone, nothing held. Fails, with the reason in
// `*error` as the kernel's open for writing with create would give it (EISDIR for a folder or a
// name ending in a slash, EACCES for a link the kernel will not follow, ENOENT for a missing
// folder, ELOOP, ...), when the name leads to no file or free name; nothing is then left open.
bool locate_name(const char* name, located_name* found, char* folder_path, char* last_name, int* error);
void release_location(located_name& found);

// Writes into `folder_path` and `last_name` (each longest_path bytes) where the file that `name`
// leads to lives or would be created: the real path of its folder, every symbolic link resolved
// (a dangling last link too, up to 40 of them), and its name in that folder. Fails when that
// folder does not exist, when the last name is empty, "." or ".." (as in "dir/"), or the result
// would be longer than longest_path.
bool resolve_name(const char* name, char* folder_path, char* last_name);

// Splits `path` at its last slash into the folder part ("." when there is none, "/" for the
// root) and the last name, which may be empty; each is written into longest_path bytes. Fails
// when a part does not fit.
bool split_path(const char* path, char* folder_part, char* last_name);

}  // namespace platform
