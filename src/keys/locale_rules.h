// The locale the environment names (LC_ALL, then LC_COLLATE, LC_CTYPE, LC_NUMERIC and LC_TIME
// each, then LANG, as setlocale(LC_ALL, "") resolves them), adopted for the whole process and
// turned into the rules the key encoders read (keys::writing::rules): its blanks, letters,
// digits, printable bytes and upper case byte by byte, -n's decimal point and thousands
// separator, -M's month names, and whether text compares by its collation. A locale whose
// collation is byte order (C, POSIX, C.UTF-8) keeps plain byte comparison. Call once, before any
// key is made and before any thread that makes them starts.
#pragma once

namespace keys {

// True when text now compares by the locale's collation rather than by its bytes.
bool adopt_environment_locale();

// True when text compares by the locale's collation (adopt_environment_locale found one).
bool text_collates();

}  // namespace keys
