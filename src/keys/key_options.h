// The options lines are ordered by, as rowsort's command line gives them: the keys and the
// ordering options of each, the field separator, and the ties' rules (-s, -u); and what the run
// reads text by beside them: the locale's text rules and -R's seed. Plain data, filled once by
// the front end and read-only afterwards; every key encoder and comparison reads it, and no
// setting beside it but the process's locale, which strcoll and strxfrm read.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "keys/text_rules.h"

namespace keys {

// The ordering options one key compares by (the letters of -k's OPTS, or the global ones).
// At most one of n g h M V is set (read_sort_command_line refuses more), and none of n g h M with
// d, i or R; V and R compare what d, i and f leave of the key, and R outranks V, as it does for
// GNU sort.
struct ordering_options {
    bool dictionary = false;       // d: only blanks and alphanumerics count
    bool fold = false;             // f: lower case compares as upper case
    bool nonprinting = false;      // i: only printable characters count
    bool numeric = false;          // n: a leading number, as -n reads it
    bool general_numeric = false;  // g: the leading floating-point number strtold reads
    bool human_numeric = false;    // h: -n's number with an SI suffix, the suffix first
    bool month = false;            // M: a leading month name, JAN to DEC, unknown first
    bool version = false;          // V: GNU's version order
    bool random = false;           // R: a keyed hash of the key: equal keys together, shuffled
    bool reverse = false;          // r: the key's order turned round
};

// True when `order` changes nothing of a key's bytes and their order.
inline bool compares_plain_bytes(const ordering_options& order) {
    return !order.dictionary && !order.fold && !order.nonprinting && !order.numeric && !order.general_numeric &&
           !order.human_numeric && !order.month && !order.version && !order.random && !order.reverse;
}

// One -k KEYDEF: F[.C][OPTS][,F[.C][OPTS]]. Fields and characters count from 1.
struct key_spec {
    std::size_t start_field = 1;
    std::size_t start_char = 1;
    bool start_skips_blanks = false;  // b on the start position (or inherited, see below)
    std::size_t end_field = 0;        // 0: the key runs to the end of the line
    std::size_t end_char = 0;         // 0: to the end of end_field
    bool end_skips_blanks = false;    // b on the end position
    ordering_options order;
    bool obsolete_form = false;       // given as +POS1 [-POS2]: --debug says so
    // The global options apply to a key that gives none of its own (no letter among b d f g h i
    // M n R r V on either position); read_sort_command_line has already applied them where they do.
};

// The bytes that key -R's hash.
inline constexpr std::size_t random_seed_bytes = 16;
using random_seed = std::array<unsigned char, random_seed_bytes>;

struct key_options {
    std::vector<key_spec> keys;     // empty: the whole line is the one key, by `global`
    ordering_options global;        // -d -f -g -h -i -M -n -R -r -V given on their own
    bool global_skips_blanks = false;  // -b
    int separator = -1;             // -t's byte (0 to 255), or -1: fields are split at blanks
    bool stable = false;            // -s: no last-resort comparison of whole lines
    bool unique = false;            // -u
    // The rules text is read by (keys/text_rules.h): never null, and kept for as long as the
    // options are used.
    const text_rules* text = &c_locale_text_rules;
    random_seed seed{};             // all zero unless the front end draws or reads one
};

}  // namespace keys
