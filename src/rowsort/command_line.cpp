#include "rowsort/command_line.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace rowsort {

namespace {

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

// GNU sort shows a key, a tab or a word it refuses this way: in single quotes, C escapes inside.
std::string quoted_escaped(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += is_printable(c) ? std::string(1, c) : escaped_byte(c);
    }
    return out + "'";
}

// Characters GNU sort leaves between double quotes when a file name it shows holds a quote.
bool fits_double_quotes(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter || is_digit(c) || is_one_of(c, " %+,-./:@]_'") || (at == 0 && is_one_of(c, "#~"))) continue;
        return false;
    }
    return true;
}

// GNU sort shows a file name as a shell would read it back: single quotes, a quote as '\'', and
// bytes that cannot be shown in $'...' with C escapes.
std::string quoted_for_shell(std::string_view text) {
    bool printable = true;
    for (const char c : text) printable = printable && is_printable(c);
    if (printable && text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
    if (printable && fits_double_quotes(text)) return "\"" + std::string(text) + "\"";
    std::string out = "'";
    bool in_escapes = false;  // inside $'...' rather than '...'
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
            in_escapes = false;
        } else if (is_printable(c)) {
            if (in_escapes) out += "''";
            out += c;
            in_escapes = false;
        } else {
            if (!in_escapes) out += "'$'";
            out += escaped_byte(c);
            in_escapes = true;
        }
    }
    // GNU sort writes a name that holds a quote, does not begin with one and ends in an escaped
    // byte with a different beginning (the same string to a shell): '' before it, or its first
    // escapes in plain quotes.
    if (text.front() != '\'' && !is_printable(text.back()) && text.find('\'') != std::string_view::npos) {
        if (is_printable(text.front())) return "''" + out + "'";
        out.replace(0, 4, "'");
    }
    return out + "'";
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

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;  // unknown: a percentage of it is then no memory
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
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
        const wide share = static_cast<wide>(physical_memory_bytes()) * count / 100;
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
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur > 3 ? static_cast<std::uint64_t>(limit.rlim_cur) - 3 : 0;
}

// A key as it is read: its positions and letters, whether it has letters of its own (a key
// without them takes the global options) and the first letter rowsort does not take yet.
struct key_reading {
    key_spec key;
    bool has_letters = false;
    char unsupported = 0;
};

const char* const key_letters = "bdfgiMhnRrV";

// Sets the ordering option a letter among d f i n r names; false for any other letter.
bool set_ordering(char letter, ordering* order) {
    switch (letter) {
        case 'd': order->dictionary = true; return true;
        case 'f': order->fold = true; return true;
        case 'i': order->nonprinting = true; return true;
        case 'n': order->numeric = true; return true;
        case 'r': order->reverse = true; return true;
        default: return false;
    }
}

void read_key_letters(const char*& at, key_reading* reading, bool* skips_blanks) {
    for (; is_one_of(*at, key_letters); ++at) {
        reading->has_letters = true;
        if (*at == 'b') {
            *skips_blanks = true;
        } else if (!set_ordering(*at, &reading->key.order) && reading->unsupported == 0) {
            reading->unsupported = *at;
        }
    }
}

// -k KEYDEF: F[.C][OPTS][,F[.C][OPTS]], refused with GNU sort's words for the first fault.
bool read_key_definition(const char* text, key_reading* reading, command_line_refusal* refusal) {
    const char* at = text;
    key_spec& key = reading->key;
    const std::string bad_definition = "invalid field specification " + quoted_escaped(text);
    if (!read_position_number(at, &key.start_field)) {
        return refuse(refusal, "invalid number at field start: invalid count at start of " + quoted_escaped(at));
    }
    if (key.start_field == 0) return refuse(refusal, "field number is zero: " + bad_definition);
    if (*at == '.' && !read_position_number(++at, &key.start_char)) {
        return refuse(refusal, "invalid number after '.': invalid count at start of " + quoted_escaped(at));
    }
    if (key.start_char == 0) return refuse(refusal, "character offset is zero: " + bad_definition);
    read_key_letters(at, reading, &key.start_skips_blanks);
    if (*at == ',') {
        if (!read_position_number(++at, &key.end_field)) {
            return refuse(refusal, "invalid number after ',': invalid count at start of " + quoted_escaped(at));
        }
        if (key.end_field == 0) return refuse(refusal, "field number is zero: " + bad_definition);
        if (*at == '.' && !read_position_number(++at, &key.end_char)) {
            return refuse(refusal, "invalid number after '.': invalid count at start of " + quoted_escaped(at));
        }
        read_key_letters(at, reading, &key.end_skips_blanks);
    }
    if (*at != '\0') return refuse(refusal, "stray character in field spec: " + bad_definition);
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
        return refuse(refusal, "stray character in field spec: invalid field specification " + quoted_escaped(text));
    }
    reading->key.end_field = character == 0 ? (field == 0 ? 1 : field) : next_count(field);
    reading->key.end_char = character;
    return true;
}

enum class takes { nothing, value, maybe_value };

// Codes of the options without a one-letter form; the others go by their letter.
enum : int {
    check_option = 256,
    compress_program_option,
    debug_option,
    files0_from_option,
    random_source_option,
    sort_option,
    batch_size_option,
    parallel_option,
    help_option,
    version_option
};

struct long_option {
    const char* name;
    takes argument;
    int code;
};

// Every long option of GNU sort, in its order: the one an ambiguous abbreviation's candidates
// are listed in, and the unsupported ones too, so that abbreviations stay as ambiguous as there.
constexpr long_option long_options[] = {
    {"ignore-leading-blanks", takes::nothing, 'b'}, {"check", takes::maybe_value, check_option},
    {"compress-program", takes::value, compress_program_option}, {"debug", takes::nothing, debug_option},
    {"dictionary-order", takes::nothing, 'd'}, {"ignore-case", takes::nothing, 'f'},
    {"files0-from", takes::value, files0_from_option}, {"general-numeric-sort", takes::nothing, 'g'},
    {"ignore-nonprinting", takes::nothing, 'i'}, {"key", takes::value, 'k'},
    {"merge", takes::nothing, 'm'}, {"month-sort", takes::nothing, 'M'},
    {"numeric-sort", takes::nothing, 'n'}, {"human-numeric-sort", takes::nothing, 'h'},
    {"version-sort", takes::nothing, 'V'}, {"random-sort", takes::nothing, 'R'},
    {"random-source", takes::value, random_source_option}, {"sort", takes::value, sort_option},
    {"output", takes::value, 'o'}, {"reverse", takes::nothing, 'r'},
    {"stable", takes::nothing, 's'}, {"batch-size", takes::value, batch_size_option},
    {"buffer-size", takes::value, 'S'}, {"field-separator", takes::value, 't'},
    {"temporary-directory", takes::value, 'T'}, {"unique", takes::nothing, 'u'},
    {"zero-terminated", takes::nothing, 'z'}, {"parallel", takes::value, parallel_option},
    {"help", takes::nothing, help_option}, {"version", takes::nothing, version_option},
};

// GNU sort's one-letter options, and those of them that take an argument. -y is a no-op it keeps
// for old scripts.
const char* const short_letters = "bcCdfghikmMnorRsStTuVyz";
const char* const letters_with_argument = "koStTy";

const char* long_name_of(int code) {
    for (const long_option& option : long_options) {
        if (option.code == code) return option.name;
    }
    return "";
}

struct word {
    const char* text;
    char letter;  // the one-letter option the word stands for
};

constexpr word check_words[] = {{"quiet", 'C'}, {"silent", 'C'}, {"diagnose-first", 'c'}};
constexpr word sort_words[] = {{"general-numeric", 'g'}, {"human-numeric", 'h'}, {"month", 'M'},
                               {"numeric", 'n'},         {"random", 'R'},        {"version", 'V'}};

// The word `given` names among `words`, as GNU sort matches it: in full, or by an abbreviation
// that names one meaning only.
template <std::size_t count>
bool match_word(const char* given, const word (&words)[count], const char* option, const word** chosen,
                command_line_refusal* refusal) {
    const std::size_t length = std::strlen(given);
    const word* found = nullptr;
    bool ambiguous = false;
    for (const word& candidate : words) {
        if (std::strncmp(candidate.text, given, length) != 0) continue;
        if (std::strlen(candidate.text) == length) {
            found = &candidate;
            ambiguous = false;
            break;
        }
        if (found == nullptr) found = &candidate;
        ambiguous = ambiguous || found->letter != candidate.letter;
    }
    if (found != nullptr && !ambiguous) {
        *chosen = found;
        return true;
    }
    refusal->listing = "Valid arguments are:";
    for (std::size_t at = 0; at < count; ++at) {
        refusal->listing += at > 0 && words[at].letter == words[at - 1].letter ? ", '" : "\n  - '";
        refusal->listing += std::string(words[at].text) + "'";
    }
    refusal->listing += "\n";
    refusal->exit_status = 1;
    return refuse_usage(refusal, std::string(found == nullptr ? "invalid" : "ambiguous") + " argument " +
                                     quoted_escaped(given) + " for '" + option + "'");
}

struct reader {
    sort_options* options;
    command_line_refusal* refusal;
    std::vector<bool> key_has_letters;  // beside options->keys
    bool finished = false;              // --help or --version: nothing after it counts
};

bool refuse_unsupported(reader& state, int code, bool spelt_long) {
    const std::string name = long_name_of(code);
    std::string shown = "'--" + name + "'";
    if (code < check_option) {
        const std::string letter(1, static_cast<char>(code));
        shown = spelt_long ? shown + " (-" + letter + ")" : "'-" + letter + "' (--" + name + ")";
    }
    return refuse(state.refusal, "option " + shown + " is not supported yet");
}

bool add_key(reader& state, const key_reading& reading, const std::string& spelling) {
    if (reading.unsupported != 0) {
        const char letter = reading.unsupported;
        return refuse(state.refusal, std::string("ordering option '") + letter + "' (--" + long_name_of(letter) +
                                         ") in key '" + spelling + "' is not supported yet");
    }
    state.options->keys.push_back(reading.key);
    state.key_has_letters.push_back(reading.has_letters);
    return true;
}

bool set_check(reader& state, check_mode mode) {
    sort_options& options = *state.options;
    if (options.check != check_mode::none && options.check != mode) {
        return refuse(state.refusal, "options '-cC' are incompatible");
    }
    options.check = mode;
    return true;
}

bool set_separator(reader& state, std::string_view tab) {
    sort_options& options = *state.options;
    if (tab.empty()) return refuse(state.refusal, "empty tab");
    if (tab.size() > 1 && tab != "\\0") return refuse(state.refusal, "multi-character tab " + quoted_escaped(tab));
    const int separator = tab.size() > 1 ? 0 : static_cast<unsigned char>(tab[0]);
    if (options.separator >= 0 && options.separator != separator) return refuse(state.refusal, "incompatible tabs");
    options.separator = separator;
    return true;
}

bool set_batch_size(reader& state, const char* text) {
    std::uint64_t size = 0;
    bool fits = true;
    if (!read_plain_count(text, "--batch-size", &size, &fits, state.refusal)) return false;
    // Unlike its syntax, GNU sort shows a size out of range with C escapes.
    const std::string shown = "--batch-size argument " + quoted_escaped(text);
    const std::uint64_t largest = largest_batch_size();
    if (fits && size < 2) {
        state.refusal->further_messages.push_back("minimum --batch-size argument is '2'");
        return refuse(state.refusal, "invalid " + shown);
    }
    if (!fits || size > largest) {
        state.refusal->further_messages.push_back("maximum --batch-size argument with current rlimit is " +
                                                  std::to_string(largest));
        return refuse(state.refusal, shown + " too large");
    }
    return true;
}

// Takes one option, by its letter or code, with its argument (or null); `spelt_long` says which
// form it was given in, for the messages that name it.
bool take_option(reader& state, int code, const char* value, bool spelt_long) {
    sort_options& options = *state.options;
    if (code < check_option && set_ordering(static_cast<char>(code), &options.global)) return true;
    const word* chosen = nullptr;
    std::uint64_t count = 0;
    bool fits = true;
    key_reading reading;
    switch (code) {
        case 'b': options.global_skips_blanks = true; return true;
        case 'c': return set_check(state, check_mode::diagnose_first);
        case 'C': return set_check(state, check_mode::quiet);
        case check_option:
            if (value == nullptr) return set_check(state, check_mode::diagnose_first);
            return match_word(value, check_words, "--check", &chosen, state.refusal) &&
                   take_option(state, chosen->letter, nullptr, true);
        case 'k': return read_key_definition(value, &reading, state.refusal) && add_key(state, reading, value);
        case 'm': options.merge = true; return true;
        case 'o':
            if (options.has_output && options.output != value) {
                return refuse(state.refusal, "multiple output files specified");
            }
            options.has_output = true;
            options.output = value;
            return true;
        case 's': options.stable = true; return true;
        case 'u': options.unique = true; return true;
        case 'z': options.zero_terminated = true; return true;
        case 'S':  // GNU sort takes the largest size given
            if (!read_buffer_size(value, spelt_long ? "--buffer-size" : "-S", &count, state.refusal)) return false;
            if (!options.has_buffer_size || count > options.buffer_bytes) options.buffer_bytes = count;
            options.has_buffer_size = true;
            return true;
        case 't': return set_separator(state, value);
        case 'T':
            options.has_temporary_folder = true;
            options.temporary_folder = value;
            return true;
        case 'y': return true;
        case sort_option:
            if (!match_word(value, sort_words, "--sort", &chosen, state.refusal)) return false;
            if (chosen->letter == 'n') return take_option(state, 'n', nullptr, true);
            return refuse(state.refusal, std::string("option '--sort=") + chosen->text + "' (-" + chosen->letter +
                                             ") is not supported yet");
        case batch_size_option: return set_batch_size(state, value);
        case parallel_option:
            if (!read_plain_count(value, "--parallel", &count, &fits, state.refusal)) return false;
            if (fits && count == 0) return refuse(state.refusal, "number in parallel must be nonzero");
            options.parallel = fits && count <= UINT_MAX ? static_cast<unsigned>(count) : UINT_MAX;
            return true;
        case help_option: options.help = state.finished = true; return true;
        case version_option: options.version = state.finished = true; return true;
        default: return refuse_unsupported(state, code, spelt_long);
    }
}

// "--name", "--name=value" or "--name value", the name in full or abbreviated.
bool read_long_option(reader& state, int argc, const char* const* argv, int* index) {
    const char* const argument = argv[*index];
    const char* const name = argument + 2;
    const char* const equals = std::strchr(name, '=');
    const std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    const long_option* found = nullptr;
    std::string candidates;
    int matches = 0;
    for (const long_option& option : long_options) {
        if (std::strncmp(option.name, name, length) != 0) continue;
        if (std::strlen(option.name) == length) {
            found = &option;
            matches = 1;
            break;
        }
        if (found == nullptr) found = &option;
        ++matches;
        candidates += std::string(" '--") + option.name + "'";
    }
    if (matches == 0) return refuse_usage(state.refusal, std::string("unrecognized option '") + argument + "'");
    if (matches > 1) {
        return refuse_usage(state.refusal,
                            std::string("option '") + argument + "' is ambiguous; possibilities:" + candidates);
    }
    const std::string full_name = std::string("'--") + found->name + "'";
    if (equals != nullptr && found->argument == takes::nothing) {
        return refuse_usage(state.refusal, "option " + full_name + " doesn't allow an argument");
    }
    const char* value = equals != nullptr ? equals + 1 : nullptr;
    if (value == nullptr && found->argument == takes::value) {
        if (*index + 1 >= argc) return refuse_usage(state.refusal, "option " + full_name + " requires an argument");
        value = argv[++*index];
    }
    return take_option(state, found->code, value, true);
}

bool is_all_digits(const char* text) {
    while (is_digit(*text)) ++text;
    return *text == '\0';
}

// One argument of bundled letters: each in turn, until one that takes the rest of the argument,
// or the next argument when nothing is left, as its value.
bool read_short_options(reader& state, int argc, const char* const* argv, int* index) {
    for (const char* at = argv[*index] + 1; *at != '\0'; ++at) {
        const char letter = *at;
        if (!is_one_of(letter, short_letters)) {
            return refuse_usage(state.refusal, std::string("invalid option -- '") + letter + "'");
        }
        if (!is_one_of(letter, letters_with_argument)) {
            if (!take_option(state, letter, nullptr, false)) return false;
            continue;
        }
        const char* value = at + 1;
        if (*value == '\0') {
            if (*index + 1 >= argc) {
                return refuse_usage(state.refusal, std::string("option requires an argument -- '") + letter + "'");
            }
            // GNU sort lets -y's value out when the next argument is not a plain number.
            if (letter == 'y' && !is_all_digits(argv[*index + 1])) return true;
            value = argv[++*index];
        }
        return take_option(state, letter, value, false);
    }
    return true;
}

// "+POS1" with, when the next argument is "-" and a digit, its "-POS2".
bool read_obsolete_key(reader& state, const key_reading& start, int argc, const char* const* argv, int* index) {
    key_reading reading = start;
    std::string spelling = argv[*index];
    const char* const next = *index + 1 < argc ? argv[*index + 1] : "";
    if (next[0] == '-' && is_digit(next[1])) {
        if (!read_obsolete_end(next, &reading, state.refusal)) return false;
        spelling += std::string(" ") + next;
        ++*index;
    }
    return add_key(state, reading, spelling);
}

bool refuse_incompatible(const ordering& order, command_line_refusal* refusal) {
    if (!order.numeric || (!order.dictionary && !order.nonprinting)) return true;
    std::string letters = "-";
    if (order.dictionary) letters += 'd';
    if (order.fold) letters += 'f';
    if (order.nonprinting && !order.dictionary) letters += 'i';
    return refuse(refusal, "options '" + letters + "n' are incompatible");
}

// What can only be judged once every option is in: the keys that take the global options, the
// letters a key may not combine, and what checking a file rules out.
bool finish_reading(reader& state) {
    sort_options& options = *state.options;
    for (std::size_t at = 0; at < options.keys.size(); ++at) {
        if (state.key_has_letters[at]) continue;
        key_spec& key = options.keys[at];
        key.order = options.global;
        key.start_skips_blanks = key.end_skips_blanks = options.global_skips_blanks;
    }
    if (options.keys.empty() && !refuse_incompatible(options.global, state.refusal)) return false;
    for (const key_spec& key : options.keys) {
        if (!refuse_incompatible(key.order, state.refusal)) return false;
    }
    if (options.check == check_mode::none) return true;
    const char letter = options.check == check_mode::quiet ? 'C' : 'c';
    if (options.files.size() > 1) {
        return refuse(state.refusal,
                      "extra operand " + quoted_for_shell(options.files[1]) + " not allowed with -" + letter);
    }
    if (options.has_output) return refuse(state.refusal, std::string("options '-") + letter + "o' are incompatible");
    return true;
}

}  // namespace

bool read_sort_command_line(int argc, const char* const* argv, bool posixly_correct, sort_options* options,
                            command_line_refusal* refusal) {
    *options = sort_options{};
    *refusal = command_line_refusal{};
    reader state{options, refusal, {}};
    bool options_ended = false;
    for (int index = 1; index < argc && !state.finished; ++index) {
        const char* const argument = argv[index];
        key_reading obsolete_start;
        bool taken = true;
        if (options_ended) {
            options->files.push_back(argument);
        } else if (std::strcmp(argument, "--") == 0) {
            options_ended = true;
        } else if (argument[0] == '-' && argument[1] == '-') {
            taken = read_long_option(state, argc, argv, &index);
        } else if (argument[0] == '-' && argument[1] != '\0') {
            taken = read_short_options(state, argc, argv, &index);
        } else if (read_obsolete_start(argument, &obsolete_start)) {
            taken = read_obsolete_key(state, obsolete_start, argc, argv, &index);
        } else {
            options->files.push_back(argument);
            options_ended = posixly_correct;
        }
        if (!taken) return false;
    }
    return state.finished || finish_reading(state);
}

bool read_sort_command_line(int argc, const char* const* argv, bool posixly_correct, sort_options* options,
                            std::string* message) {
    command_line_refusal refusal;
    if (read_sort_command_line(argc, argv, posixly_correct, options, &refusal)) return true;
    *message = refusal.message;
    return false;
}

const char* help_text() {
    return "Usage: rowsort [OPTION]... [FILE]...\n"
           "Sort the lines of all FILEs together and write them to standard output.\n"
           "\n"
           "With no FILE, or where FILE is -, standard input is read.\n"
           "\n"
           "An argument a long option needs is needed by its short form too.\n"
           "Ordering options:\n"
           "\n"
           "  -b, --ignore-leading-blanks  skip the blanks that begin a field\n"
           "  -d, --dictionary-order      let only blanks, letters and digits count\n"
           "  -f, --ignore-case           compare lower case letters as upper case\n"
           "  -i, --ignore-nonprinting    let only printable characters count\n"
           "  -n, --numeric-sort          compare the number that begins the key\n"
           "      --sort=numeric          the same as -n\n"
           "  -r, --reverse               turn the order round\n"
           "\n"
           "Other options:\n"
           "\n"
           "      --batch-size=NMERGE   checked as GNU sort checks it (2 or more), no effect\n"
           "  -c, --check, --check=diagnose-first  check that the input is sorted; do not sort;\n"
           "                              report the first line out of order\n"
           "  -C, --check=quiet, --check=silent  like -c, but report nothing\n"
           "  -k, --key=KEYDEF          sort by a key; KEYDEF says where it is and how it compares\n"
           "  -m, --merge               merge files that are each sorted already; do not sort\n"
           "  -o, --output=FILE         write to FILE rather than to standard output\n"
           "  -s, --stable              keep lines whose keys are equal in input order\n"
           "  -S, --buffer-size=SIZE    use SIZE of main memory for the sort\n"
           "  -t, --field-separator=SEP  fields end at the byte SEP ('\\0' for NUL), not at\n"
           "                              a change from non-blank to blank\n"
           "  -T, --temporary-directory=DIR  put temporary files in DIR, not in $TMPDIR or\n"
           "                              /tmp (of several, the last one counts)\n"
           "      --parallel=N          sort with at most N threads\n"
           "  -u, --unique              without -c, write only the first of equal lines;\n"
           "                              with -c, check that no two lines are equal\n"
           "  -z, --zero-terminated     lines end with NUL, not with newline\n"
           "      --help        show this help and exit\n"
           "      --version     show the version and exit\n"
           "\n"
           "KEYDEF is F[.C][OPTS][,F[.C][OPTS]]: the start and the end of the key. F is a\n"
           "field number, C a character in the field, both counted from 1; an end C of 0 is\n"
           "the field's last character, and with no end the key runs to the end of the line.\n"
           "Unless -t or b is given, a field begins with the blanks before it. OPTS are\n"
           "letters among bdfinr; a key with any of them takes none of the global ordering\n"
           "options, a key without them takes all. With no key, the whole line is the key.\n"
           "\n"
           "SIZE is in units of 1024 bytes, or ends with one of these: b for bytes, K 1024,\n"
           "M 1024K, and so on for G, T, P, E, Z, Y; or % for a share of physical memory.\n"
           "\n"
           "Bytes compare as unsigned values, as in the C locale, whatever the locale says.\n"
           "\n"
           "Not supported yet: -g, -h, -M, -R, -V and their long forms (or letters in a key),\n"
           "--sort= other than numeric, --random-source, --compress-program, --files0-from,\n"
           "--debug.\n";
}

}  // namespace rowsort
