#include "platform/name_location.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The kernel's own limit on symbolic links followed in one lookup.
constexpr int most_link_hops = 40;
// Lookups of an output name that keeps changing while its links are followed, before giving up.
constexpr int most_lookup_tries = 3;

bool copy_text(char* into, std::size_t capacity, const char* text) {
    const std::size_t length = std::strlen(text);
    if (length + 1 > capacity) return false;
    std::memcpy(into, text, length + 1);
    return true;
}

void fill_facts(const struct stat& status, name_facts* facts) {
    facts->kind = S_ISREG(status.st_mode)   ? name_kind::regular
                  : S_ISDIR(status.st_mode) ? name_kind::directory
                                            : name_kind::other;
    facts->links = static_cast<std::uint64_t>(status.st_nlink);
    facts->size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

bool fail_with(int* error, int number) {
    *error = number;
    return false;
}

bool same_inode(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Drops the slashes that end `path` (a lone "/" stays); true when there were any.
bool drop_trailing_slashes(char* path) {
    std::size_t length = std::strlen(path);
    const std::size_t before = length;
    while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
    return length != before;
}

// `text` as a path from the current folder's real path, where it names an entry of that folder
// (no slash in it): the folder itself for ".". False for anything else, or a path too long.
bool join_to_current_folder(const char* text, char* path) {
    if (text == nullptr || text[0] == '\0' || std::strchr(text, '/') != nullptr || std::strcmp(text, "..") == 0) return false;
    if (getcwd(path, longest_path) == nullptr) return false;
    if (std::strcmp(text, ".") == 0) return true;
    std::size_t length = std::strlen(path);
    const std::size_t text_length = std::strlen(text);
    if (length + 1 + text_length + 1 > longest_path) return false;
    if (path[length - 1] != '/') path[length++] = '/';
    std::memcpy(path + length, text, text_length + 1);
    return true;
}

// The real path of the open file or folder `descriptor`, checked by `leads_there`: for `text` (a
// name for it from the current folder) without a slash, the current folder's real path and that
// name; else as the kernel names it in /proc, else `text` resolved by realpath. The current
// folder comes first because the process's first look into /proc has the kernel make its entries
// there: 35 us of a sort of a few lines.
template <typename check>
bool real_path_of(int descriptor, const char* text, char* path, check leads_there) {
    if (join_to_current_folder(text, path) && leads_there(path)) return true;
    char via_proc[64];
    std::snprintf(via_proc, sizeof via_proc, "/proc/self/fd/%d", descriptor);
    const ssize_t length = readlink(via_proc, path, longest_path - 1);
    if (length > 0 && path[0] == '/') {
        path[length] = '\0';
        if (leads_there(path)) return true;
    }
    return text != nullptr && realpath(text, path) != nullptr && leads_there(path);
}

void close_if_open(int descriptor) {
    if (descriptor >= 0) close(descriptor);
}

// The folder an existing regular file lies in, and its name there: the kernel's name for it, or
// the user's resolved, taken only when that folder's entry is the very file (a file reached
// through /proc that no folder holds any more has none).
bool place_existing_file(const char* name, located_name* found, char* folder_path, char* last_name, int* error) {
    struct stat file_status {};
    if (fstat(found->target.descriptor, &file_status) != 0) return fail_with(error, errno);
    char full[longest_path];
    auto leads_there = [&](const char* path) {
        if (!split_path(path, folder_path, last_name)) return false;
        const int in = open(folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat entry {};
        if (in >= 0 && fstatat(in, last_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(entry, file_status)) {
            close_if_open(found->in.descriptor);
            found->in.descriptor = in;
            return true;
        }
        close_if_open(in);
        return false;
    };
    if (real_path_of(found->target.descriptor, name, full, leads_there)) return true;
    // A file whose last name went since the kernel found it was replaced under the name (another
    // run renamed its output over it): the name is to be looked up again.
    struct stat now {};
    const bool unnamed = fstat(found->target.descriptor, &now) == 0 && now.st_nlink == 0;
    return fail_with(error, unnamed ? EAGAIN : ENOENT);
}

// The folder part of `current` (a path from `at`), opened; the error of a missing folder on the
// way is the kernel's own. `text` tells realpath where it is, should /proc not answer.
bool open_folder_part(int at, const char* current, char* last, char* text, int* opened, int* error) {
    char part[longest_path];
    if (!split_path(current, part, last)) return fail_with(error, ENAMETOOLONG);
    char inside[longest_path + 2];
    std::snprintf(inside, sizeof inside, "%s/.", part);
    // "part/." and not "part": a link that ends the folder part is then no last link, as it is
    // not in the lookup of the whole name.
    const int descriptor = openat(at, inside, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return fail_with(error, errno);
    char joined[longest_path];
    const int written = part[0] == '/' || text[0] == '\0' ? std::snprintf(joined, sizeof joined, "%s", part)
                                                          : std::snprintf(joined, sizeof joined, "%s/%s", text, part);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof joined) {
        close(descriptor);
        return fail_with(error, ENAMETOOLONG);
    }
    std::memcpy(text, joined, static_cast<std::size_t>(written) + 1);
    *opened = descriptor;
    return true;
}

// Follows a name that the kernel found missing, one link at a time, to the free name that ends
// it. Each link is held open while it is read and checked to be the one the kernel agreed to
// follow just before, so that no link the kernel refuses (another user's in a sticky folder) is
// followed by hand, and none put in its place meanwhile.
bool follow_to_free_name(const char* name, located_name* found, char* folder_path, char* last_name, int* error) {
    char current[longest_path];
    if (!copy_text(current, sizeof current, name)) return fail_with(error, ENAMETOOLONG);
    char text[longest_path] = {};  // the current folder as a path from the process's own
    int at = AT_FDCWD;
    bool found_free = false;
    for (int hop = 0; hop <= most_link_hops && !found_free; ++hop) {
        const bool to_folder = drop_trailing_slashes(current);
        char last[longest_path];
        int in = -1;
        if (!open_folder_part(at, current, last, text, &in, error)) break;
        close_if_open(at == AT_FDCWD ? -1 : at);
        at = in;
        // The kernel creates nothing at a name that ends in a slash.
        if (to_folder) {
            fail_with(error, EISDIR);
            break;
        }
        if (last[0] == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) {
            fail_with(error, ENOENT);
            break;
        }
        const int link = openat(in, last, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (link < 0 && errno == ENOENT) {
            found_free = copy_text(last_name, longest_path, last) || fail_with(error, ENAMETOOLONG);
            break;
        }
        if (link < 0) {
            fail_with(error, errno);
            break;
        }
        struct stat link_status {};
        char target[longest_path];
        const ssize_t length = fstat(link, &link_status) == 0 && S_ISLNK(link_status.st_mode)
                                   ? readlinkat(link, "", target, sizeof target - 1)
                                   : -1;
        close(link);
        // Something appeared under the name since the kernel found it missing.
        if (length <= 0) {
            fail_with(error, EAGAIN);
            break;
        }
        target[length] = '\0';
        const int followed = openat(in, last, O_PATH | O_CLOEXEC);
        const int follow_error = errno;
        close_if_open(followed);
        if (followed >= 0 || follow_error != ENOENT) {
            fail_with(error, followed >= 0 ? EAGAIN : follow_error);
            break;
        }
        struct stat now {};
        if (fstatat(in, last, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, link_status)) {
            fail_with(error, EAGAIN);
            break;
        }
        std::memcpy(current, target, static_cast<std::size_t>(length) + 1);
        if (hop == most_link_hops) fail_with(error, ELOOP);
    }
    if (found_free) {
        struct stat folder_status {};
        auto leads_there = [&](const char* path) {
            struct stat named {};
            return stat(path, &named) == 0 && same_inode(named, folder_status);
        };
        found_free = (fstat(at, &folder_status) == 0 && real_path_of(at, text, folder_path, leads_there)) ||
                     fail_with(error, ENOENT);
    }
    if (!found_free) {
        close_if_open(at == AT_FDCWD ? -1 : at);
        return false;
    }
    found->in.descriptor = at;
    found->facts = name_facts{};
    return true;
}

}  // namespace

bool split_path(const char* path, char* folder_part, char* last) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return copy_text(folder_part, longest_path, ".") && copy_text(last, longest_path, path);
    const std::size_t folder_length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (folder_length + 1 > longest_path) return false;
    std::memcpy(folder_part, path, folder_length);
    folder_part[folder_length] = '\0';
    return copy_text(last, longest_path, slash + 1);
}

bool look_up_name(const char* name, name_facts* facts) {
    struct stat status {};
    if (stat(name, &status) == 0) {
        fill_facts(status, facts);
        return true;
    }
    if (errno != ENOENT) return false;
    *facts = name_facts{};
    return true;
}

bool resolve_name(const char* name, char* folder_path, char* last_name) {
    if (name == nullptr || name[0] == '\0') return false;
    char current[longest_path];
    char resolved[longest_path];
    if (!copy_text(current, sizeof current, name)) return false;
    for (int hop = 0; hop <= most_link_hops; ++hop) {
        if (realpath(current, resolved) != nullptr) return split_path(resolved, folder_path, last_name);
        if (errno != ENOENT) return false;
        char folder_part[longest_path];
        char last[longest_path];
        if (!split_path(current, folder_part, last)) return false;
        char target[longest_path];
        const ssize_t length = readlink(current, target, sizeof target - 1);
        if (length < 0) {
            // The name itself is free: its folder must exist.
            if (last[0] == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) return false;
            if (realpath(folder_part, resolved) == nullptr) return false;
            return copy_text(folder_path, longest_path, resolved) && copy_text(last_name, longest_path, last);
        }
        // A link that leads nowhere: follow it by hand, from the folder that holds it.
        target[length] = '\0';
        const int written = target[0] == '/' ? std::snprintf(current, sizeof current, "%s", target)
                                             : std::snprintf(current, sizeof current, "%s/%s", folder_part, target);
        if (written < 0 || static_cast<std::size_t>(written) >= sizeof current) return false;
    }
    return false;
}

bool locate_name(const char* name, located_name* found, char* folder_path, char* last_name, int* error) {
    *found = located_name{};
    if (name == nullptr || name[0] == '\0') return fail_with(error, ENOENT);
    // Open with create refuses any name that ends in a slash, once its folder is found.
    const std::size_t length = std::strlen(name);
    if (length > 1 && name[length - 1] == '/') return follow_to_free_name(name, found, folder_path, last_name, error);
    for (int attempt = 0; attempt < most_lookup_tries; ++attempt) {
        const int target = open(name, O_PATH | O_CLOEXEC);
        if (target < 0) {
            if (errno != ENOENT) return fail_with(error, errno);
            if (follow_to_free_name(name, found, folder_path, last_name, error)) return true;
            // EAGAIN: something was put under a name of the chain while it was followed; the
            // kernel looks it up anew.
            if (*error != EAGAIN) return false;
            continue;
        }
        struct stat status {};
        if (fstat(target, &status) != 0 || S_ISDIR(status.st_mode)) {
            const int number = S_ISDIR(status.st_mode) ? EISDIR : errno;
            close(target);
            return fail_with(error, number);
        }
        fill_facts(status, &found->facts);
        if (!S_ISREG(status.st_mode)) {
            close(target);
            return true;
        }
        found->target.descriptor = target;
        if (place_existing_file(name, found, folder_path, last_name, error)) return true;
        release_location(*found);
        if (*error != EAGAIN) return false;
    }
    return fail_with(error, EAGAIN);
}

void release_location(located_name& found) {
    close_if_open(found.target.descriptor);
    close_if_open(found.in.descriptor);
    found.target = file{};
    found.in = folder{};
}

}  // namespace platform
