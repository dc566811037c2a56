/*
 * Splits a value into its leading digits and the suffix after them, then multiplies the count by
 * the table entry that the whole suffix matches; the result is stored only once every check has
 * passed.
 */
#include "run/memory_setting.h"

#include <string_view>

#include "platform/memory_text.h"

namespace run {

namespace {

struct unit {
    std::string_view name;  // lower case; the value's letters are compared without case
    std::uint64_t bytes;
};

constexpr std::uint64_t kib = std::uint64_t{1} << 10;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// The empty name lets a bare number count as bytes.
constexpr unit units[] = {
    {"", 1},      {"b", 1},
    {"k", kib},   {"kb", kib}, {"kib", kib},
    {"m", mib},   {"mb", mib}, {"mib", mib},
    {"g", gib},   {"gb", gib}, {"gib", gib},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `written` is folded, so a capital in `lower_name` would never match.
bool same_without_case(std::string_view written, std::string_view lower_name) {
    if (written.size() != lower_name.size()) return false;
    for (std::size_t at = 0; at < written.size(); ++at) {
        if (lower(written[at]) != lower_name[at]) return false;
    }
    return true;
}

}  // namespace

bool read_memory_setting(const char* value, std::uint64_t* bytes) {
    if (value == nullptr) return false;
    const std::string_view text(value);
    const std::size_t digits = platform::leading_digits(text);
    std::uint64_t count = 0;
    if (!platform::read_decimal(text.substr(0, digits), &count) || count == 0) return false;
    const std::string_view suffix = text.substr(digits);
    for (const unit& u : units) {
        if (!same_without_case(suffix, u.name)) continue;
        // Dividing keeps the check itself from overflowing: with "g" the largest count let through
        // is 2^34 - 1.
        if (count > UINT64_MAX / u.bytes) return false;
        *bytes = count * u.bytes;
        return true;
    }
    // "1.5G" ends here, as its suffix ".5G" matches no unit.
    return false;
}

}  // namespace run
