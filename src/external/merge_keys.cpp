/*
 * Makes a line's merge key by calling the installed key maker again until the key fits the
 * caller's buffer.
 */
#include "external/merge_keys.h"

namespace external {

line_key_maker merge_line_key = nullptr;

read_status make_line_key(const char* line, std::uint64_t length, byte_buffer& key, std::size_t* key_length) {
    for (;;) {
        const std::size_t made =
            merge_line_key(line, static_cast<std::size_t>(length), key.bytes, static_cast<std::size_t>(key.capacity));
        if (made <= key.capacity) {
            *key_length = made;
            return read_status::ok;
        }
        // A 25-byte key against a capacity of 10 lands here: grow, then make it afresh.
        if (!make_room(key, made)) return read_status::memory_failed;
    }
}

}  // namespace external
