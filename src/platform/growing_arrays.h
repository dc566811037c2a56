// Arrays of plain records that grow by doubling as records are appended (line starts, a run's
// blocks, the runs): one way to make room, so that every list fails the same way for lack of
// memory, leaving what it holds as it was.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>

namespace platform {

// Makes room for one record past `count` in `array` (from malloc or realloc, or null), whose
// room is `capacity` records: doubled when full, `first_capacity` the first time. False for lack
// of memory, with the array unchanged.
template <typename T>
bool room_for_one_more(T*& array, std::size_t& capacity, std::size_t count, std::size_t first_capacity) {
    static_assert(std::is_trivially_copyable_v<T>, "realloc moves the records as bytes");
    if (count < capacity) return true;
    const std::size_t grown_capacity = capacity == 0 ? first_capacity : capacity * 2;
    void* grown = std::realloc(array, grown_capacity * sizeof(T));
    if (grown == nullptr) return false;
    array = static_cast<T*>(grown);
    capacity = grown_capacity;
    return true;
}

}  // namespace platform
