#include "run/memory_setting.h"

#include <string_view>

namespace run {

namespace {

struct unit {
    std::string_view name;  // lower case; the value's letters are compared without case
    std::uint64_t bytes;
};

constexpr std::uint64_t kib = std::uint64_t{1} << 10;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

constexpr unit units[] = {
    {"", 1},      {"b", 1},
    {"k", kib},   {"kb", kib}, {"kib", kib},
    {"m", mib},   {"mb", mib}, {"mib", mib},
    {"g", gib},   {"gb", gib}, {"gib", gib},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
    std::size_t at = 0;
    std::uint64_t count = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        if (count > (UINT64_MAX - digit) / 10) return false;
        count = count * 10 + digit;
    }
    if (at == 0 || count == 0) return false;
    const std::string_view suffix = text.substr(at);
    for (const unit& u : units) {
        if (!same_without_case(suffix, u.name)) continue;
        if (count > UINT64_MAX / u.bytes) return false;
        *bytes = count * u.bytes;
        return true;
    }
    return false;
}

}  // namespace run
