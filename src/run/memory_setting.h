// The memory budget a user sets in the environment variable ROWSIFT_MEMORY, read from its value:
// a whole number of bytes, optionally followed by a unit: B (bytes), K, KB or KiB (1024), M, MB or
// MiB (1024^2), G, GB or GiB (1024^3), letters in any case: "4096", "512m", "2GiB", "64MB". All
// units are powers of 1024, as memory is counted. Rejected, so that a slip is never taken for a
// budget: nothing, a blank anywhere, a sign, a fraction ("1.5G": write "1536M"), any other unit or
// text after it, zero (no line could be sorted), and more than 2^64 - 1 bytes.
#pragma once

#include <cstdint>

namespace run {

constexpr const char* memory_variable = "ROWSIFT_MEMORY";

// The budget in bytes. False, leaving *bytes alone, for a null or rejected value; whether the
// variable is set at all is the caller's to ask.
bool read_memory_setting(const char* value, std::uint64_t* bytes);

}  // namespace run
