// The locale the environment names (LC_ALL, then LC_COLLATE, LC_CTYPE, LC_NUMERIC and LC_TIME
// each, then LANG, as setlocale(LC_ALL, "") resolves them), adopted for the whole process (strcoll
// and strxfrm read it there) and turned into the text rules the key options carry: its blanks,
// letters, digits, printable bytes and upper case byte by byte, -n's decimal point and thousands
// separator, -M's month names, and whether text compares by its collation. A locale whose
// collation is byte order (C, POSIX, C.UTF-8) keeps plain byte comparison. Call once, before any
// thread that makes keys starts.
#pragma once

#include "keys/text_rules.h"

namespace keys {

// The environment's locale, now the process's, and the rules text is read by in it; the C
// locale's, marked locale_missing, where the machine lacks the one named.
text_rules adopt_environment_locale();

}  // namespace keys
