// The values of a rowsort command line's options, read as GNU sort reads them: numbers, -S sizes,
// counts, KEYDEFs and old-style keys, and the quoting its messages show arguments in. Internal to
// rowsort (its command-line reader, and the run for the quoting); every reader reports failure by
// result, filling in the refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rowsort/command_line.h"
#include "rowsort/sort_options.h"

namespace rowsort::option_values {

// A key as it is read: its positions and letters, and whether it has letters of its own (a key
// without them takes the global options).
struct key_reading {
    key_spec key;
    bool has_letters = false;
};

inline constexpr const char* key_letters = "bdfgiMhnRrV";

bool is_digit(char c);
bool is_space(char c);
bool is_printable(char c);
bool is_one_of(char c, const char* set);

// How GNU sort shows an argument in its messages: in the locale's quotes with C escapes, or
// quoted as a shell would. Each shows a character the locale prints (in a UTF-8 locale, any
// printable character) as it is, and escapes the other bytes; so the locale must be adopted first.
// shown_length: the bytes of the character `text` begins with when shown as it is; 0 when its
// first byte is escaped. locale_quotes_curved: whether the locale's quotes are U+2018 and U+2019.
std::size_t shown_length(std::string_view text);
bool locale_quotes_curved();
std::string escaped_byte(char c);
std::string quoted_escaped(std::string_view text);
bool fits_double_quotes(std::string_view text);
std::string quoted_for_shell(std::string_view text);
// As quoted_for_shell, but a name of plain letters, digits and punctuation no shell reads
// otherwise is shown as it is, as GNU sort shows a file name before a colon.
std::string quoted_where_needed(std::string_view text);

// Fill in a refusal; always false, for `return refuse(...)`.
bool refuse(command_line_refusal* refusal, std::string message);
bool refuse_usage(command_line_refusal* refusal, std::string message);

// Numbers: digits moving `at` past them, field and character positions, counts.
bool read_digits(const char*& at, std::uint64_t* value);
bool read_number(const char*& at, std::uint64_t* value, bool* fits);
bool read_position_number(const char*& at, std::size_t* value);
std::size_t next_count(std::size_t count);

// -S's value (suffixes and %), and a plain count such as --parallel's or --batch-size's.
int size_suffix_power(char c);
std::uint64_t physical_memory_bytes();
bool read_buffer_size(const char* text, const std::string& name, std::uint64_t* bytes,
                      command_line_refusal* refusal);
bool read_plain_count(const char* text, const char* name, std::uint64_t* value, bool* fits,
                      command_line_refusal* refusal);
std::uint64_t largest_batch_size();

// Keys: -k's KEYDEF and the old +POS1 -POS2 form. GNU sort's closing words for a key definition
// it refuses, naming the definition as given, and its whole message for one with a stray
// character after it.
std::string refused_key_words(const char* text);
std::string stray_key_character_words(const char* text);
bool set_ordering(char letter, ordering_options* order);
void read_key_letters(const char*& at, key_reading* reading, bool* skips_blanks);
bool read_key_definition(const char* text, key_reading* reading, command_line_refusal* refusal);
bool read_obsolete_start(const char* text, key_reading* reading);
bool read_obsolete_end(const char* text, key_reading* reading, command_line_refusal* refusal);

}  // namespace rowsort::option_values
