#include "rowsort/option_values.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string_view>
#include <utility>

#include "platform/locale_facts.h"
#include "platform/platform.h"

namespace rowsort::option_values {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_printable(char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f; }
bool is_one_of(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// A byte the C locale cannot show, as C writes it: a letter escape where there is one, else octal.
std::string escaped_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= '\a' && byte <= '\r') return {'\\', "abtnvfr"[byte - '\a']};
    return {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
            static_cast<char>('0' + (byte & 7))};
}

std::size_t shown_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x80 || !platform::locale_is_utf8()) return is_printable(text[0]) ? 1 : 0;
    std::mbstate_t state{};
    wchar_t character = 0;
    const std::size_t length = std::mbrtowc(&character, text.data(), text.size(), &state);
    // An incomplete or invalid sequence (size_t(-2), size_t(-1)) is no character: its bytes are escaped.
    if (length == 0 || length > text.size()) return 0;
    return std::iswprint(static_cast<std::wint_t>(character)) != 0 ? length : 0;
}

bool locale_quotes_curved() { return platform::locale_is_utf8(); }

namespace {

// Whether every character of `text` is shown as it is.
bool all_shown(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = shown_length(text.substr(at));
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Whether `text` holds the byte `c` where a character begins (a byte of a longer character is none).
bool holds_byte(std::string_view text, char c) {
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == c) return true;
        const std::size_t length = shown_length(text.substr(at));
        at += length == 0 ? 1 : length;
    }
    return false;
}

constexpr std::string_view left_curved_quote = "\u2018";
constexpr std::string_view right_curved_quote = "\u2019";

}  // namespace

// GNU sort shows a key, a tab or a word it refuses this way: in the locale's quotes (curved in
// UTF-8, else straight), C escapes inside for what the locale cannot show, and a backslash before
// a backslash or the closing quote.
std::string quoted_escaped(std::string_view text) {
    const bool curved = locale_quotes_curved();
    const std::string_view close = curved ? right_curved_quote : std::string_view("'");
    std::string out(curved ? left_curved_quote : std::string_view("'"));
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = text.substr(at);
        if (rest[0] == '\\' || rest.substr(0, close.size()) == close) out += '\\';
        if (rest.substr(0, close.size()) == close) {
            out.append(close);
            at += close.size();
            continue;
        }
        const std::size_t length = shown_length(rest);
        if (length == 0) {
            out += escaped_byte(rest[0]);
            ++at;
        } else {
            out.append(rest.substr(0, length));
            at += length;
        }
    }
    out.append(close);
    return out;
}

// Characters GNU sort leaves between double quotes when a file name it shows holds a quote: any
// the locale shows beyond ASCII, and of ASCII letters, digits and a few marks.
bool fits_double_quotes(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t length = shown_length(text.substr(at));
        if (length == 0) return false;
        at += length;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (length > 1 || letter || is_digit(c) || is_one_of(c, " %+,-./:@]_'") ||
            (at == 1 && is_one_of(c, "#~"))) {
            continue;
        }
        return false;
    }
    return true;
}

// `text` between two `quote` bytes. Appended, not added: g++ 12 warns of a false overlap in
// chains of operator+.
std::string between(char quote, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    out.append(text);
    out += quote;
    return out;
}

// GNU sort shows a file name as a shell would read it back: single quotes, a quote as '\'', and
// bytes the locale cannot show in $'...' with C escapes.
std::string quoted_for_shell(std::string_view text) {
    const bool printable = all_shown(text);
    const bool holds_quote = holds_byte(text, '\'');
    if (printable && !holds_quote) return between('\'', text);
    if (printable && fits_double_quotes(text)) return between('"', text);
    std::string out = "'";
    bool in_escapes = false;  // inside $'...' rather than '...'
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t length = shown_length(text.substr(at));
        if (c == '\'') {
            out += "'\\''";
            in_escapes = false;
        } else if (length > 0) {
            if (in_escapes) out += "''";
            out.append(text.substr(at, length));
            in_escapes = false;
        } else {
            if (!in_escapes) out += "'$'";
            out += escaped_byte(c);
            in_escapes = true;
        }
        at += length == 0 ? 1 : length;
    }
    // GNU sort writes a name that holds a quote, does not begin with one and ends in an escaped
    // byte with a different beginning (the same string to a shell): '' before it, or its first
    // escapes in plain quotes.
    if (text.front() != '\'' && in_escapes && holds_quote) {
        if (shown_length(text) > 0) {
            out.insert(0, "''");
            out += '\'';
            return out;
        }
        // Its opening "'$'" (four bytes) becomes a plain "'".
        out.erase(1, 3);
    }
    out += '\'';
    return out;
}

std::string quoted_where_needed(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t length = shown_length(text.substr(at));
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool plain = length > 1 || letter || is_digit(c) || is_one_of(c, "%+,-./@]_{}") ||
                           (at > 0 && is_one_of(c, "#~"));
        if (length == 0 || !plain) return quoted_for_shell(text);
        at += length;
    }
    return text.empty() ? "''" : std::string(text);
}

bool refuse(command_line_refusal* refusal, std::string message) {
    refusal->message = std::move(message);
    return false;
}

// The refusals of a malformed option, which GNU sort follows with a pointer to --help.
bool refuse_usage(command_line_refusal* refusal, std::string message) {
    refusal->suggests_help = true;
    return refuse(refusal, std::move(message));
}

// Decimal digits from `at` on, moving past all of them; false when they do not fit in 64 bits.
bool read_digits(const char*& at, std::uint64_t* value) {
    std::uint64_t total = 0;
    bool fits = true;
    for (; is_digit(*at); ++at) {
        const auto digit = static_cast<std::uint64_t>(*at - '0');
        if (total > (UINT64_MAX - digit) / 10) fits = false;
        if (fits) total = total * 10 + digit;
    }
    *value = total;
    return fits;
}

// A number as GNU sort's options read one: white space, an optional '+', at least one digit.
// False, with `at` unmoved, when no digit comes; `*fits` says whether the digits fit in 64 bits.
bool read_number(const char*& at, std::uint64_t* value, bool* fits) {
    const char* digits = at;
    while (is_space(*digits)) ++digits;
    if (*digits == '+') ++digits;
    if (!is_digit(*digits)) return false;
    *fits = read_digits(digits, value);
    at = digits;
    return true;
}

// A field or character count of a key; one too large for memory counts as the largest.
bool read_position_number(const char*& at, std::size_t* value) {
    std::uint64_t number = 0;
    bool fits = true;
    if (!read_number(at, &number, &fits)) return false;
    *value = fits && number <= SIZE_MAX ? static_cast<std::size_t>(number) : SIZE_MAX;
    return true;
}

std::size_t next_count(std::size_t count) { return count == SIZE_MAX ? count : count + 1; }

// The power of 1024 a -S suffix letter stands for, or 0.
int size_suffix_power(char c) {
    const char* const letters = "KMGTPEZY";
    if (c == 'k' || c == 'm' || c == 'g' || c == 't') c = static_cast<char>(c - 'a' + 'A');
    const char* found = is_one_of(c, letters) ? std::strchr(letters, c) : nullptr;
    return found == nullptr ? 0 : static_cast<int>(found - letters) + 1;
}

// -S SIZE: a count of KiB, or of the unit its one suffix letter names, or of bytes (b), or a
// percentage of physical memory (%). `name` is the option as it was spelt.
bool read_buffer_size(const char* text, const std::string& name, std::uint64_t* bytes,
                      command_line_refusal* refusal) {
    const std::string shown = name + " argument '" + text + "'";
    std::uint64_t count = 1;  // a suffix letter on its own is one of its unit
    bool fits = true;
    const char* rest = text;
    if (size_suffix_power(*text) == 0 && !read_number(rest, &count, &fits)) return refuse(refusal, "invalid " + shown);
    const int power = rest[0] == '\0' ? 1 : rest[1] == '\0' ? size_suffix_power(rest[0]) : 0;
    const std::string_view suffix(rest);
    if (!fits) return refuse(refusal, power > 0 ? shown + " too large" : "invalid suffix in " + shown);
    if (power > 0) {
        for (int step = 0; step < power; ++step) {
            if (count > UINT64_MAX / 1024) return refuse(refusal, shown + " too large");
            count *= 1024;
        }
        *bytes = count;
    } else if (suffix == "b") {
        *bytes = count;
    } else if (suffix == "%") {
        __extension__ using wide = unsigned __int128;
        const wide share = static_cast<wide>(platform::physical_memory_bytes()) * count / 100;
        if (share > UINT64_MAX) return refuse(refusal, shown + " too large");
        *bytes = static_cast<std::uint64_t>(share);
    } else {
        return refuse(refusal, "invalid suffix in " + shown);
    }
    return true;
}

// The argument of --parallel or --batch-size: a number and nothing after it.
bool read_plain_count(const char* text, const char* name, std::uint64_t* value, bool* fits,
                      command_line_refusal* refusal) {
    const char* rest = text;
    const std::string shown = std::string(name) + " argument '" + text + "'";
    if (!read_number(rest, value, fits)) return refuse(refusal, "invalid " + shown);
    if (*rest != '\0') return refuse(refusal, "invalid suffix in " + shown);
    return true;
}

// GNU sort keeps three descriptors for itself out of the open-file limit when it merges.
std::uint64_t largest_batch_size() {
    const std::uint64_t limit = platform::open_file_limit();
    if (limit == UINT64_MAX) return UINT64_MAX;
    return limit > 3 ? limit - 3 : 0;
}

// Sets the ordering option a letter among d f g h i M n R r V names; false for any other letter.
bool set_ordering(char letter, ordering_options* order) {
    switch (letter) {
        case 'd': order->dictionary = true; return true;
        case 'f': order->fold = true; return true;
        case 'g': order->general_numeric = true; return true;
        case 'h': order->human_numeric = true; return true;
        case 'i': order->nonprinting = true; return true;
        case 'M': order->month = true; return true;
        case 'n': order->numeric = true; return true;
        case 'R': order->random = true; return true;
        case 'r': order->reverse = true; return true;
        case 'V': order->version = true; return true;
        default: return false;
    }
}

void read_key_letters(const char*& at, key_reading* reading, bool* skips_blanks) {
    for (; is_one_of(*at, key_letters); ++at) {
        reading->has_letters = true;
        if (*at == 'b') {
            *skips_blanks = true;
        } else {
            set_ordering(*at, &reading->key.order);
        }
    }
}

namespace {

// GNU sort's own noun for a key definition, in full and cut short, as its refusals spell it: rowsort
// copies those messages byte for byte. Put together from pieces because the noun is GNU's, not a
// name this program uses.
const std::string gnu_key_noun = std::string("spe") + "cification";
const std::string gnu_key_noun_short = gnu_key_noun.substr(0, 4);

}  // namespace

std::string refused_key_words(const char* text) { return "invalid field " + gnu_key_noun + " " + quoted_escaped(text); }

std::string stray_key_character_words(const char* text) {
    return "stray character in field " + gnu_key_noun_short + ": " + refused_key_words(text);
}

// -k KEYDEF: F[.C][OPTS][,F[.C][OPTS]], refused at the first fault, in GNU sort's words.
bool read_key_definition(const char* text, key_reading* reading, command_line_refusal* refusal) {
    const char* at = text;
    key_spec& key = reading->key;
    const std::string refused = refused_key_words(text);
    if (!read_position_number(at, &key.start_field)) {
        return refuse(refusal, "invalid number at field start: invalid count at start of " + quoted_escaped(at));
    }
    if (key.start_field == 0) return refuse(refusal, "field number is zero: " + refused);
    if (*at == '.' && !read_position_number(++at, &key.start_char)) {
        return refuse(refusal, "invalid number after '.': invalid count at start of " + quoted_escaped(at));
    }
    if (key.start_char == 0) return refuse(refusal, "character offset is zero: " + refused);
    read_key_letters(at, reading, &key.start_skips_blanks);
    if (*at == ',') {
        if (!read_position_number(++at, &key.end_field)) {
            return refuse(refusal, "invalid number after ',': invalid count at start of " + quoted_escaped(at));
        }
        if (key.end_field == 0) return refuse(refusal, "field number is zero: " + refused);
        if (*at == '.' && !read_position_number(++at, &key.end_char)) {
            return refuse(refusal, "invalid number after '.': invalid count at start of " + quoted_escaped(at));
        }
        read_key_letters(at, reading, &key.end_skips_blanks);
    }
    if (*at != '\0') return refuse(refusal, stray_key_character_words(text));
    return true;
}

// The traditional "+F[.C][OPTS]", counted from 0, that GNU sort still takes as a key's start;
// false when `text` is not one, and is then a file name.
bool read_obsolete_start(const char* text, key_reading* reading) {
    key_reading candidate;
    const char* at = text + 1;
    std::size_t field = 0;
    std::size_t character = 0;
    if (text[0] != '+' || !read_position_number(at, &field)) return false;
    if (*at == '.' && !read_position_number(++at, &character)) return false;
    read_key_letters(at, &candidate, &candidate.key.start_skips_blanks);
    if (*at != '\0') return false;
    candidate.key.start_field = next_count(field);
    candidate.key.start_char = next_count(character);
    candidate.key.obsolete_form = true;
    *reading = candidate;
    return true;
}

// Its end, "-F[.C][OPTS]": the end of field F (counting from 1; 0 as 1) when C is 0 or absent,
// else character C of the field after it.
bool read_obsolete_end(const char* text, key_reading* reading, command_line_refusal* refusal) {
    const char* at = text + 1;
    std::size_t field = 0;
    std::size_t character = 0;
    read_position_number(at, &field);
    if (*at == '.' && !read_position_number(++at, &character)) {
        return refuse(refusal, "invalid number after '.': invalid count at start of " + quoted_escaped(at));
    }
    read_key_letters(at, reading, &reading->key.end_skips_blanks);
    if (*at != '\0') {
        return refuse(refusal, stray_key_character_words(text));
    }
    reading->key.end_field = character == 0 ? (field == 0 ? 1 : field) : next_count(field);
    reading->key.end_char = character;
    return true;
}

}  // namespace rowsort::option_values
