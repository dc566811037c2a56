#include "keys/locale_rules.h"

#include <cctype>
#include <clocale>
#include <cstring>

#include "keys/key_writing.h"
#include "platform/locale_facts.h"

namespace keys {
namespace {

// C and POSIX order by bytes; so does glibc's C.UTF-8 (and C.utf8), whose collation is the
// code points' order, which UTF-8 keeps, and which GNU sort's output shows to be plain bytes for
// invalid UTF-8 too.
bool orders_by_bytes(const char* name) {
    return name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 ||
           std::strncmp(name, "C.", 2) == 0;
}

bool is_plain_c(const char* name) {
    return name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

// The byte classes as <cctype> gives them in the locale: GNU sort reads them so, one byte at a
// time, whatever the encoding.
void adopt_character_classes(text_rules& rules) {
    // Each byte's classes asked once, for all eight tables.
    for (unsigned c = 0; c < 256; ++c) {
        const int i = static_cast<int>(c);
        rules.blank[c] = std::isblank(i) != 0 || c == '\n';
        const bool alphanumeric = std::isalnum(i) != 0;
        const bool printable = std::isprint(i) != 0;
        const auto upper = static_cast<unsigned char>(std::toupper(i));
        for (unsigned t = 0; t < 8; ++t) {
            const bool dictionary = (t & 1) != 0;
            const bool nonprinting = (t & 2) != 0;
            const bool fold = (t & 4) != 0;
            bool keep = true;
            if (dictionary) {
                keep = alphanumeric || rules.blank[c];
            } else if (nonprinting) {
                keep = printable;
            }
            const unsigned to = fold ? upper : c;
            rules.tables[t][c] = keep ? static_cast<std::uint16_t>(to) : dropped;
        }
    }
}

// -n's decimal point and thousands separator, where the locale gives each as one byte. With
// none (the C locale's empty separator), GNU sort passes over the byte 0x80 among the digits,
// and -h looks for the suffix right after them.
void adopt_number_format(text_rules& rules) {
    const std::lconv* format = std::localeconv();
    if (format->decimal_point != nullptr && std::strlen(format->decimal_point) == 1) {
        rules.decimal_point = static_cast<unsigned char>(format->decimal_point[0]);
    }
    if (format->thousands_sep != nullptr && std::strlen(format->thousands_sep) == 1) {
        rules.number_separator = static_cast<unsigned char>(format->thousands_sep[0]);
        rules.suffix_separator = rules.number_separator;
    }
}

// The locale's abbreviated month names, folded as -M folds a line's bytes.
void adopt_month_names(text_rules& rules) {
    const text_table& fold = table_for(rules, false, false, true);
    for (unsigned m = 0; m < 12; ++m) {
        const char* name = platform::abbreviated_month_name(m);
        const std::size_t length = std::strlen(name);
        // A name too long to keep, or none, keeps the C locale's.
        if (length == 0 || length > rules.months[0].size()) continue;
        for (std::size_t k = 0; k < length; ++k) {
            rules.months[static_cast<std::size_t>(m)][k] =
                static_cast<unsigned char>(fold[static_cast<unsigned char>(name[k])]);
        }
        rules.month_lengths[static_cast<std::size_t>(m)] = static_cast<unsigned char>(length);
    }
}

}  // namespace

text_rules adopt_environment_locale() {
    text_rules rules = c_locale_text_rules;
    // A locale the machine lacks leaves the C locale, as it leaves GNU sort's.
    if (std::setlocale(LC_ALL, "") == nullptr) {
        rules.locale_missing = true;
        return rules;
    }
    if (!is_plain_c(std::setlocale(LC_CTYPE, nullptr))) adopt_character_classes(rules);
    adopt_number_format(rules);
    if (!is_plain_c(std::setlocale(LC_TIME, nullptr))) adopt_month_names(rules);
    rules.collates = !orders_by_bytes(std::setlocale(LC_COLLATE, nullptr));
    writing::collation_changed();
    return rules;
}

}  // namespace keys
