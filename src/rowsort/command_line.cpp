#include "rowsort/command_line.h"

#include "rowsort/option_values.h"


#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace rowsort {

namespace {

using namespace option_values;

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
        refusal->listing += at > 0 && words[at].letter == words[at - 1].letter ? ", " : "\n  - ";
        refusal->listing += quoted_escaped(words[at].text);
    }
    refusal->listing += "\n";
    refusal->exit_status = 1;
    return refuse_usage(refusal, std::string(found == nullptr ? "invalid" : "ambiguous") + " argument " +
                                     quoted_escaped(given) + " for " + quoted_escaped(option));
}

struct reader {
    sort_options* options;
    command_line_refusal* refusal;
    std::vector<bool> key_has_letters;  // beside options->keys
    bool finished = false;              // --help or --version: nothing after it counts
    obsolete_keys old_keys = obsolete_keys::taken;
};

bool add_key(reader& state, const key_reading& reading) {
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
    // Unlike its syntax, GNU sort shows a size out of range in the locale's quotes, with C escapes.
    const std::string shown = "--batch-size argument " + quoted_escaped(text);
    const std::uint64_t largest = largest_batch_size();
    if (fits && size < 2) {
        state.refusal->further_messages.push_back("minimum --batch-size argument is " + quoted_escaped("2"));
        return refuse(state.refusal, "invalid " + shown);
    }
    if (!fits || size > largest) {
        state.refusal->further_messages.push_back("maximum --batch-size argument with current rlimit is " +
                                                  std::to_string(largest));
        return refuse(state.refusal, shown + " too large");
    }
    state.options->batch_size = size;
    return true;
}

// GNU sort takes one program only, however often it is named; rowsort never runs it (its own
// temporary files are its own business), but refuses the same command lines.
bool set_compress_program(reader& state, const char* program) {
    sort_options& options = *state.options;
    if (options.has_compress_program && options.compress_program != program) {
        return refuse(state.refusal, "multiple compress programs specified");
    }
    options.has_compress_program = true;
    options.compress_program = program;
    return true;
}

// Of several --files0-from, the last counts, as in GNU sort; the file is read once the whole
// command line is (see run.cpp).
bool set_files0_from(reader& state, const char* source) {
    state.options->has_files0_from = true;
    state.options->files0_from = source;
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
        case 'k': return read_key_definition(value, &reading, state.refusal) && add_key(state, reading);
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
        case debug_option: options.debug = true; return true;
        case 'S':  // GNU sort takes the largest size given
            if (!read_buffer_size(value, spelt_long ? "--buffer-size" : "-S", &count, state.refusal)) return false;
            if (!options.has_buffer_size || count > options.buffer_bytes) options.buffer_bytes = count;
            options.has_buffer_size = true;
            return true;
        case 't': return set_separator(state, value);
        case 'T':
            // GNU sort puts its files at "DIR/NAME": an empty DIR is the root.
            options.temporary_folders.emplace_back(value[0] == '\0' ? "/" : value);
            return true;
        case 'y': return true;
        case sort_option:
            return match_word(value, sort_words, "--sort", &chosen, state.refusal) &&
                   take_option(state, chosen->letter, nullptr, true);
        case random_source_option:  // read only when a key is -R, once every option is in
            if (options.has_random_source && options.random_source != value) {
                return refuse(state.refusal, "multiple random sources specified");
            }
            options.has_random_source = true;
            options.random_source = value;
            return true;
        case batch_size_option: return set_batch_size(state, value);
        case compress_program_option: return set_compress_program(state, value);
        case files0_from_option: return set_files0_from(state, value);
        case parallel_option:
            if (!read_plain_count(value, "--parallel", &count, &fits, state.refusal)) return false;
            if (fits && count == 0) return refuse(state.refusal, "number in parallel must be nonzero");
            options.parallel = fits && count <= UINT_MAX ? static_cast<unsigned>(count) : UINT_MAX;
            return true;
        case help_option: options.help = state.finished = true; return true;
        case version_option: options.version = state.finished = true; return true;
        // Every code of the tables above is taken by a case.
        default: return refuse(state.refusal, "invalid option");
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

// True when argv[index] begins an old-style key under the reading `old_keys` asks
// for; `start` then holds its start. Where only a pair counts, a "+POS1" alone is a file name.
bool starts_obsolete_key(const reader& state, int argc, const char* const* argv, int index, key_reading* start) {
    if (state.old_keys == obsolete_keys::not_taken || !read_obsolete_start(argv[index], start)) return false;
    if (state.old_keys == obsolete_keys::taken) return true;
    const char* const next = index + 1 < argc ? argv[index + 1] : "";
    return next[0] == '-' && is_digit(next[1]);
}

// "+POS1" with, when the next argument is "-" and a digit, its "-POS2".
bool read_obsolete_key(reader& state, const key_reading& start, int argc, const char* const* argv, int* index) {
    key_reading reading = start;
    const char* const next = *index + 1 < argc ? argv[*index + 1] : "";
    if (next[0] == '-' && is_digit(next[1])) {
        if (!read_obsolete_end(next, &reading, state.refusal)) return false;
        ++*index;
    }
    return add_key(state, reading);
}

// GNU sort takes one way of comparing per key, and none of the numeric ones with -d, -i or -R;
// -R and -V it takes together (-R decides). It names the letters in this order, -i only without
// -d, and never -b or -r.
bool refuse_incompatible(const ordering_options& order, command_line_refusal* refusal) {
    const int numeric_ways = order.general_numeric + order.human_numeric + order.month + order.numeric;
    const bool dropping = order.dictionary || order.nonprinting;
    if (numeric_ways + order.version <= 1 && (numeric_ways == 0 || (!dropping && !order.random))) return true;
    std::string letters = "-";
    if (order.dictionary) letters += 'd';
    if (order.fold) letters += 'f';
    if (order.general_numeric) letters += 'g';
    if (order.human_numeric) letters += 'h';
    if (order.nonprinting && !order.dictionary) letters += 'i';
    if (order.month) letters += 'M';
    if (order.numeric) letters += 'n';
    if (order.random) letters += 'R';
    if (order.version) letters += 'V';
    return refuse(refusal, "options '" + letters + "' are incompatible");
}

// What can only be judged once every option is in: the keys that take the global options, file
// operands beside --files0-from, and (without it) the conflicts check_option_conflicts finds.
bool finish_reading(reader& state) {
    sort_options& options = *state.options;
    for (std::size_t at = 0; at < options.keys.size(); ++at) {
        if (state.key_has_letters[at]) continue;
        key_spec& key = options.keys[at];
        key.order = options.global;
        key.start_skips_blanks = key.end_skips_blanks = options.global_skips_blanks;
    }
    if (!options.has_files0_from) return check_option_conflicts(options, state.refusal);
    if (options.files.empty()) return true;
    state.refusal->listing = "file operands cannot be combined with --files0-from\n";
    return refuse_usage(state.refusal, "extra operand " + quoted_for_shell(options.files[0]));
}

}  // namespace

bool check_option_conflicts(const sort_options& options, command_line_refusal* refusal) {
    if (options.keys.empty() && !refuse_incompatible(options.global, refusal)) return false;
    for (const key_spec& key : options.keys) {
        if (!refuse_incompatible(key.order, refusal)) return false;
    }
    // As with GNU sort, --debug marks only lines sorted to standard output: no -o, -c or -C.
    if (options.check == check_mode::none) {
        if (options.debug && options.has_output) return refuse(refusal, "options '-o --debug' are incompatible");
        return true;
    }
    const char letter = options.check == check_mode::quiet ? 'C' : 'c';
    if (options.debug) return refuse(refusal, std::string("options '-") + letter + " --debug' are incompatible");
    if (options.files.size() > 1) {
        return refuse(refusal, "extra operand " + quoted_for_shell(options.files[1]) + " not allowed with -" + letter);
    }
    if (options.has_output) return refuse(refusal, std::string("options '-") + letter + "o' are incompatible");
    return true;
}

// GNU sort reads _POSIX2_VERSION as strtol does (blanks, a sign, decimal digits and nothing
// after); anything else, or a number beyond a long, leaves the version it was built for: 2008.
obsolete_keys obsolete_keys_for(const char* posix2_version, bool posixly_correct) {
    constexpr long posix_2001 = 200112;
    constexpr long posix_2008 = 200809;
    long version = posix_2008;
    if (posix2_version != nullptr) {
        const char* at = posix2_version;
        while (is_space(*at)) ++at;
        const bool negative = *at == '-';
        if (*at == '-' || *at == '+') ++at;
        std::uint64_t magnitude = 0;
        const char* const digits = at;
        const bool fits = read_digits(at, &magnitude);
        if (at != digits && *at == '\0' && fits && magnitude <= static_cast<std::uint64_t>(LONG_MAX)) {
            version = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
        }
    }
    if (version < posix_2001 || version >= posix_2008) return obsolete_keys::taken;
    return posixly_correct ? obsolete_keys::not_taken : obsolete_keys::only_with_end;
}

bool read_sort_command_line(int argc, const char* const* argv, bool posixly_correct, obsolete_keys old_keys,
                            sort_options* options, command_line_refusal* refusal) {
    *options = sort_options{};
    *refusal = command_line_refusal{};
    reader state{options, refusal, {}};
    state.old_keys = old_keys;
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
        } else if (starts_obsolete_key(state, argc, argv, index, &obsolete_start)) {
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
                            command_line_refusal* refusal) {
    return read_sort_command_line(argc, argv, posixly_correct, obsolete_keys::taken, options, refusal);
}

bool read_sort_command_line(int argc, const char* const* argv, bool posixly_correct, sort_options* options,
                            std::string* message) {
    command_line_refusal refusal;
    if (read_sort_command_line(argc, argv, posixly_correct, options, &refusal)) return true;
    *message = refusal.message;
    return false;
}

}  // namespace rowsort
