/*
 * Asks the order for a line's key and, while the buffer is too small, grows it and asks again.
 */
#include "external/merge_keys.h"

namespace external {

read_status make_line_key(const order::line_order& order, const char* line, std::uint64_t length, byte_buffer& key,
                          std::size_t* key_length) {
    for (;;) {
        const std::size_t made = order.key(order.context, line, static_cast<std::size_t>(length), key.bytes,
                                           static_cast<std::size_t>(key.capacity));
        if (made <= key.capacity) {
            *key_length = made;
            return read_status::ok;
        }
        // Here `made` is the room needed, not a finished key: 40 against a capacity of 32 asks for
        // 40.
        if (!make_room(key, made)) return read_status::memory_failed;
    }
}

}  // namespace external
