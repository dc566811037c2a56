#include "platform/file_identity.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

namespace {

// Attribute names and values live on the heap, sized by asking first: the kernel allows 64 KiB
// of each, too much for a stack that may not grow under an address-space limit.
struct byte_buffer {
    char* bytes = nullptr;
    std::size_t length = 0;
};

void release(byte_buffer& buffer) {
    std::free(buffer.bytes);
    buffer = byte_buffer{};
}

// The attribute names of a file, NUL-separated; a file system without attributes has none.
bool list_names(int descriptor, byte_buffer* names) {
    for (;;) {
        const ssize_t size = flistxattr(descriptor, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        if (size == 0) return true;
        char* bytes = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
        if (bytes == nullptr) return false;
        const ssize_t got = flistxattr(descriptor, bytes, static_cast<std::size_t>(size));
        if (got >= 0) {
            *names = byte_buffer{bytes, static_cast<std::size_t>(got)};
            return true;
        }
        std::free(bytes);
        if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile; ask again
    }
}

// One attribute's value; false when the file has no such attribute or it cannot be read.
bool read_value(int descriptor, const char* name, byte_buffer* value) {
    for (;;) {
        const ssize_t size = fgetxattr(descriptor, name, nullptr, 0);
        if (size < 0) return false;
        // One spare byte, so that an empty value still has a block.
        char* bytes = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
        if (bytes == nullptr) return false;
        const ssize_t got = fgetxattr(descriptor, name, bytes, static_cast<std::size_t>(size));
        if (got >= 0) {
            *value = byte_buffer{bytes, static_cast<std::size_t>(got)};
            return true;
        }
        std::free(bytes);
        if (errno != ERANGE) return false;
    }
}

bool listed(const byte_buffer& names, const char* name) {
    for (std::size_t at = 0; at < names.length; at += std::strlen(names.bytes + at) + 1) {
        if (std::strcmp(names.bytes + at, name) == 0) return true;
    }
    return false;
}

// Sets `name` on `to` as `from` has it. A value the new file already has (a security label that
// the folder gives every file) needs no privilege to keep.
bool copy_attribute(int from, int to, const char* name) {
    byte_buffer value;
    byte_buffer present;
    if (!read_value(from, name, &value)) return false;
    const bool same = read_value(to, name, &present) && present.length == value.length &&
                std::memcmp(present.bytes, value.bytes, value.length) == 0;
    const bool ok = same || fsetxattr(to, name, value.bytes, value.length, 0) == 0;
    release(value);
    release(present);
    return ok;
}

bool copy_attributes(int from, int to) {
    byte_buffer from_names;
    byte_buffer to_names;
    bool ok = list_names(from, &from_names) && list_names(to, &to_names);
    for (std::size_t at = 0; ok && at < from_names.length; at += std::strlen(from_names.bytes + at) + 1) {
        ok = copy_attribute(from, to, from_names.bytes + at);
    }
    for (std::size_t at = 0; ok && at < to_names.length; at += std::strlen(to_names.bytes + at) + 1) {
        const char* name = to_names.bytes + at;
        ok = listed(from_names, name) || fremovexattr(to, name) == 0 || errno == ENODATA;
    }
    release(from_names);
    release(to_names);
    return ok;
}

}  // namespace

bool give_identity(file from, file to) {
    struct stat old {};
    if (fstat(from.descriptor, &old) != 0) return false;
    // Owner first: a change of owner clears set-id bits and file capabilities, which the
    // attributes and the mode then put back.
    if (fchown(to.descriptor, old.st_uid, old.st_gid) != 0) return false;
    if (!copy_attributes(from.descriptor, to.descriptor)) return false;
    const mode_t bits = old.st_mode & 07777;
    if (fchmod(to.descriptor, bits) != 0) return false;
    // The kernel drops a set-group-id bit it will not grant without saying so.
    struct stat now {};
    return fstat(to.descriptor, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
           (now.st_mode & 07777) == bits;
}

}  // namespace platform
