// The eight comparison rules that define every order rowsift can produce.
// Takes two addresses of line-table entries (each entry points at a NUL-terminated line) and the
// key settings below; returns a negative, zero or positive int, of which only the sign matters.
// Bytes compare as unsigned values; a key ends at its line's first NUL, so a prefix sorts first.
// Pure: no I/O, no allocation, no state beyond the constant fold table.
#pragma once

#include <cstdint>

namespace order {

// Bits of sort_flags; the value 0 to 7 is the index into comparison_rules.
inline constexpr unsigned SORT_IGNORE_CASE = 1;
inline constexpr unsigned SORT_KEY_LENGTH = 2;
inline constexpr unsigned SORT_FIRST_COLUMN = 4;

// Set once, from the command line, before the sort starts; read-only while it runs, which is what
// lets any number of sorting threads read them without locks.
// first_column: zero-based offset at which the key begins (column rules); a line shorter than it
// is a "short line" and sorts after every other line. key_length: the most key bytes compared
// (limited rules); 0 compares nothing.
extern std::uint32_t first_column;
extern std::uint32_t key_length;

// 0x41-0x5A fold to 0x61-0x7A; every other byte folds to itself. Never changes.
extern const unsigned char fold_table[256];

using comparison_rule = int (*)(const void* first_entry, const void* second_entry);

int compare_whole_exact(const void* first_entry, const void* second_entry);
int compare_whole_nocase(const void* first_entry, const void* second_entry);
int compare_whole_exact_limited(const void* first_entry, const void* second_entry);
int compare_whole_nocase_limited(const void* first_entry, const void* second_entry);
int compare_column_exact(const void* first_entry, const void* second_entry);
int compare_column_nocase(const void* first_entry, const void* second_entry);
int compare_column_exact_limited(const void* first_entry, const void* second_entry);
int compare_column_nocase_limited(const void* first_entry, const void* second_entry);

// Indexed by sort_flags (0 to 7).
extern const comparison_rule comparison_rules[8];

}  // namespace order
