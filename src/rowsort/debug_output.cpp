#include "rowsort/debug_output.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>


#include "keys/key_spans.h"
#include "lines/line_format.h"
#include "pipeline/sorted_content.h"
#include "platform/locale_facts.h"
#include "platform/standard_streams.h"
#include "platform/temporary_files.h"

namespace rowsort {

namespace {

bool is_numeric(const ordering_options& order) { return order.numeric || order.general_numeric || order.human_numeric; }

bool spans_fields(const key_spec& key) {
    const bool zero_width = key.end_field != 0 && key.end_field < key.start_field;
    return !zero_width && (key.end_field == 0 || key.end_field > key.start_field);
}

// Which kinds of numeric key run past the end of the field they start in: any, one that reads
// digit groups (-n, -h), one that reads a plus sign (-g).
struct numeric_spans {
    bool any = false;
    bool grouped = false;
    bool general = false;
};

numeric_spans spanning_numeric_keys(const sort_options& options) {
    numeric_spans spans;
    for (const key_spec& key : options.keys) {
        if (!is_numeric(key.order) || !spans_fields(key)) continue;
        spans.any = true;
        spans.grouped = spans.grouped || key.order.numeric || key.order.human_numeric;
        spans.general = spans.general || key.order.general_numeric;
    }
    return spans;
}

// True when the locale's one-byte string `text` is the field separator.
bool is_separator(const char* text, int separator) {
    return separator >= 0 && text != nullptr && text[0] != '\0' && text[1] == '\0' &&
           static_cast<unsigned char>(text[0]) == separator;
}

// The one of -d and -i that drops bytes of a key (-d when both are given, as it keeps less), or 0.
char dropping_letter(const ordering_options& order) {
    if (order.dictionary) return 'd';
    return order.nonprinting ? 'i' : '\0';
}

std::string obsolescent_key_warning(const key_spec& key) {
    std::string warning = "obsolescent key '+";
    warning.append(std::to_string(key.start_field - 1));
    if (key.end_field != 0) warning.append(" -").append(std::to_string(key.end_field));
    warning.append("' used; consider '-k ").append(std::to_string(key.start_field));
    if (key.end_field != 0) warning.append(",").append(std::to_string(key.end_field));
    return warning.append("' instead");
}

// What GNU sort warns of one key, numbered from 1.
void add_key_warnings(const key_spec& key, std::size_t number, int separator, std::vector<std::string>* warnings) {
    const std::string name = "key " + std::to_string(number);
    if (key.obsolete_form) warnings->push_back(obsolescent_key_warning(key));
    if (key.end_field != 0 && key.end_field < key.start_field) {
        warnings->push_back(name + " has zero width and will be ignored");
        return;
    }
    // Leading blanks count where a field's characters are counted from its first byte, blanks
    // and all: a text key from its start, any key from a start or end character that skips no
    // blanks. An end character in field 1 counts from the line's start, which GNU lets be.
    const bool skips_blanks_itself = is_numeric(key.order) || key.order.month;
    const bool counts_from_line_start = key.end_field == 1 && key.end_char != 0;
    const bool start_counts_blanks = !key.start_skips_blanks && (!skips_blanks_itself || key.start_char > 1);
    const bool end_counts_blanks = !key.end_skips_blanks && key.end_char != 0;
    if (separator < 0 && !counts_from_line_start && (start_counts_blanks || end_counts_blanks)) {
        warnings->push_back("leading blanks are significant in " + name + "; consider also specifying 'b'");
    }
    if (is_numeric(key.order) && spans_fields(key)) {
        warnings->push_back(name + " is numeric and spans multiple fields");
    }
}

template <typename Test>
bool some_key(const sort_options& options, Test test) {
    for (const key_spec& key : options.keys) {
        if (test(key)) return true;
    }
    return false;
}

// The global options that no key compares by (each key took them all, or gave its own), each
// judged against what all keys together have. -r still turns the last-resort comparison round,
// when there is one.
void add_ignored_options(const sort_options& options, std::vector<std::string>* warnings) {
    const ordering_options& global = options.global;
    std::string letters;
    const auto unused = [&](bool given, auto key_has) { return given && !some_key(options, key_has); };
    // -b is both ends' b: used while some key skips blanks at its start and some at its end.
    if (unused(options.global_skips_blanks, [](const key_spec& k) { return k.start_skips_blanks; }) ||
        unused(options.global_skips_blanks, [](const key_spec& k) { return k.end_skips_blanks; })) {
        letters += 'b';
    }
    const char dropping = dropping_letter(global);
    const auto drops_alike = [dropping](const key_spec& k) { return dropping_letter(k.order) == dropping; };
    if (dropping == 'd' && unused(true, drops_alike)) letters += 'd';
    if (unused(global.fold, [](const key_spec& k) { return k.order.fold; })) letters += 'f';
    if (unused(global.general_numeric, [](const key_spec& k) { return k.order.general_numeric; })) letters += 'g';
    if (unused(global.human_numeric, [](const key_spec& k) { return k.order.human_numeric; })) letters += 'h';
    if (dropping == 'i' && unused(true, drops_alike)) letters += 'i';
    if (unused(global.month, [](const key_spec& k) { return k.order.month; })) letters += 'M';
    if (unused(global.numeric, [](const key_spec& k) { return k.order.numeric; })) letters += 'n';
    const bool reverse_unused = unused(global.reverse, [](const key_spec& k) { return k.order.reverse; });
    const bool last_resort = !options.stable && !options.unique;
    if (reverse_unused && !last_resort) letters += 'r';
    if (unused(global.version, [](const key_spec& k) { return k.order.version; })) letters += 'V';
    if (letters.size() == 1) warnings->push_back("option '-" + letters + "' is ignored");
    if (letters.size() > 1) warnings->push_back("options '-" + letters + "' are ignored");
    if (reverse_unused && last_resort) warnings->push_back("option '-r' only applies to last-resort comparison");
}

// True when lines that tie on their keys are compared whole, which --debug marks too. Without
// keys and without options but -r the key is the whole line already.
bool marks_last_resort(const sort_options& options) {
    if (options.stable || options.unique) return false;
    ordering_options order = options.global;
    order.reverse = false;
    return !options.keys.empty() || !compares_plain_bytes(order) || options.global_skips_blanks;
}

// Where GNU sort lines up its marks, a control character takes no column but the tab, which it
// shows as '>'; every other byte (those above 0x7F too, in the C locale) takes one.
bool takes_a_column(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// In a multibyte locale a character takes the columns a terminal gives it (two for most CJK,
// none for a combining accent or a control but the tab), and a byte that begins no character
// takes one. A sequence that would be a character but for the bytes past `end` (the line's end,
// or a key's edge that cuts it) takes one column for all its bytes, as GNU sort counts it; each
// byte of one that cannot become a character takes one.
// `utf8`: the locale's characters are UTF-8, where a byte below 0x80 is always a character of
// its own and takes a column as it does in the C locale, so that the common case asks the
// library nothing (in other multibyte sets such a byte can end a character).
std::size_t multibyte_columns(const unsigned char* at, std::size_t begin, std::size_t end, bool utf8) {
    std::size_t count = 0;
    std::mbstate_t state{};
    for (std::size_t i = begin; i < end;) {
        if (utf8 && at[i] < 0x80) {
            if (takes_a_column(at[i])) ++count;
            ++i;
            continue;
        }
        wchar_t c = 0;
        const std::size_t used = std::mbrtowc(&c, reinterpret_cast<const char*>(at + i), end - i, &state);
        if (used == static_cast<std::size_t>(-2)) return count + 1;
        if (used == static_cast<std::size_t>(-1)) {
            state = std::mbstate_t{};
            ++count;
            ++i;
            continue;
        }
        const int width = c == L'\t' ? 1 : wcwidth(c);
        if (width > 0) count += static_cast<std::size_t>(width);
        else if (width < 0 && !std::iswcntrl(static_cast<wint_t>(c))) ++count;
        i += used == 0 ? 1 : used;
    }
    return count;
}

std::size_t columns(const unsigned char* at, std::size_t begin, std::size_t end) {
    if (MB_CUR_MAX > 1) return multibyte_columns(at, begin, end, platform::locale_is_utf8());
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (takes_a_column(at[i])) ++count;
    }
    return count;
}

// A name in a warning, quoted as GNU sort quotes it for the locale: in curved quotes where the
// locale's characters are UTF-8, else in straight ones.
std::string quoted_for_locale(const std::string& text) {
    if (platform::locale_is_utf8()) return "\u2018" + text + "\u2019";
    return "'" + text + "'";
}

// The collation the locale orders text by: none in C and POSIX, where bytes compare as they are.
std::string ordering_warning() {
    const char* collation = std::setlocale(LC_COLLATE, nullptr);
    if (collation == nullptr || std::strcmp(collation, "C") == 0 || std::strcmp(collation, "POSIX") == 0) {
        return "text ordering performed using simple byte comparison";
    }
    return "text ordering performed using " + quoted_for_locale(collation) + " sorting rules";
}

void mark(const unsigned char* line, keys::key_span span, std::string* out) {
    out->append(columns(line, 0, span.begin), ' ');
    const std::size_t width = columns(line, span.begin, span.end);
    if (width == 0) {
        out->append("^ no match for key\n");
    } else {
        out->append(width, '_');
        out->push_back('\n');
    }
}

constexpr std::size_t output_block = std::size_t{1} << 20;

struct annotated_writer {
    platform::file into;
    std::string pending;
    bool failed = false;
    int error = 0;  // of the first failed write
};

void flush(annotated_writer& w) {
    if (!w.failed && !platform::write_all(w.into, w.pending.data(), w.pending.size())) {
        w.failed = true;
        w.error = platform::last_error_number();
    }
    w.pending.clear();
}

void add_line(annotated_writer& w, const char* line, std::size_t length, const sort_options& options) {
    annotate_line(line, length, options, &w.pending);
    if (w.pending.size() >= output_block) flush(w);
}

// The lines of a file of sorted lines (each ended by the line-end byte `end`), read from its start.
bool annotate_file(annotated_writer& w, platform::file sorted_lines, char end, const sort_options& options) {
    std::string block(output_block, '\0');
    std::string line;
    std::uint64_t offset = 0;
    for (;;) {
        std::uint64_t got = 0;
        if (!platform::read_at(sorted_lines, block.data(), block.size(), offset, &got)) return false;
        if (got == 0) {
            if (!line.empty()) add_line(w, line.data(), line.size(), options);
            return true;
        }
        offset += got;
        std::size_t at = 0;
        while (at < got && !w.failed) {
            const void* found = std::memchr(block.data() + at, end, got - at);
            const std::size_t stop = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - block.data()) : got;
            line.append(block, at, stop - at);
            if (found == nullptr) break;
            add_line(w, line.data(), line.size(), options);
            line.clear();
            at = stop + 1;
        }
        if (w.failed) return true;
    }
}

}  // namespace

std::vector<std::string> debug_warnings(const sort_options& options) {
    std::vector<std::string> warnings;
    if (options.text->locale_missing) warnings.emplace_back("failed to set locale");
    warnings.push_back(ordering_warning());
    bool numeric = options.keys.empty() && is_numeric(options.global);
    for (std::size_t k = 0; k < options.keys.size(); ++k) {
        add_key_warnings(options.keys[k], k + 1, options.separator, &warnings);
        numeric = numeric || is_numeric(options.keys[k].order);
    }
    if (numeric) {
        const std::lconv* conventions = std::localeconv();
        const char* point = conventions->decimal_point;
        const std::string shown = quoted_for_locale(point != nullptr && point[0] != '\0' ? point : ".");
        const bool point_separates = is_separator(point, options.separator);
        // A numeric key that runs over a field's end reads the separator as part of its number
        // where the separator is a character numbers use; the warning names that character's
        // role, and takes the place of the note when the role is the decimal point or grouping.
        const numeric_spans spans = spanning_numeric_keys(options);
        std::string role;
        if (spans.any && point_separates) role = "decimal point";
        else if (spans.grouped && is_separator(conventions->thousands_sep, options.separator)) role = "group separator";
        else if (spans.any && options.separator == '-') role = "minus sign";
        else if (spans.general && options.separator == '+') role = "plus sign";
        if (!role.empty()) {
            const char separator[2] = {static_cast<char>(options.separator), '\0'};
            warnings.push_back("field separator " + quoted_for_locale(separator) + " is treated as a " + role +
                               " in numbers");
        }
        if (role != "decimal point" && role != "group separator") {
            warnings.emplace_back((point_separates ? "numbers use " : "note numbers use ") + shown +
                                  " as a decimal point in this locale");
        }
    }
    if (!options.keys.empty()) add_ignored_options(options, &warnings);
    return warnings;
}

void annotate_line(const char* line, std::size_t length, const sort_options& options, std::string* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line);
    for (std::size_t i = 0; i < length; ++i) out->push_back(line[i] == '\t' ? '>' : line[i]);
    out->push_back('\n');
    thread_local std::vector<keys::key_span> spans;
    keys::compared_spans(line, length, options, spans);
    for (const keys::key_span& span : spans) mark(bytes, span, out);
    if (marks_last_resort(options)) mark(bytes, {0, length}, out);
}

namespace {

annotated_result annotate_all(pipeline::sorted_input& sorted, const sort_options& options, platform::file into,
                              int* error) {
    annotated_writer w{into, {}, false, 0};
    if (!sorted.in_runs) {
        const lines::line_store& store = sorted.chunk;
        for (std::uint64_t i = 0; i < store.line_count && !w.failed; ++i) {
            const char* line = store.line_table[i];
            add_line(w, line, static_cast<std::size_t>(lines::line_length(store, line)), options);
        }
    } else {
        platform::file merged;
        // In the folder whose turn it is, which a failure then names.
        external::temporary_folder& folder = sorted.folder;
        folder.named = folder.paths[folder.next % folder.paths.size()];
        if (!platform::create_unnamed_file(folder.named.c_str(), &merged)) {
            *error = platform::last_error_number();
            return annotated_result::no_temporary_file;
        }
        const bool written = pipeline::write_content(sorted, merged, false, pipeline::content_use::last);
        const bool read = written && annotate_file(w, merged, sorted.format.end, options);
        platform::close_file(merged);
        if (!written) {
            switch (sorted.last_merge) {
                case external::merge_result::memory_failed: return annotated_result::memory_failed;
                case external::merge_result::read_failed: return annotated_result::temporary_unreadable;
                case external::merge_result::damaged: return annotated_result::temporary_damaged;
                case external::merge_result::ok:
                case external::merge_result::write_failed: break;
            }
            return annotated_result::temporary_write_failed;
        }
        if (!read) return annotated_result::temporary_unreadable;
    }
    flush(w);
    if (!w.failed) return annotated_result::written;
    *error = w.error;
    if (platform::reader_has_gone(into)) return annotated_result::reader_gone;
    return annotated_result::write_failed;
}

}  // namespace

annotated_result write_annotated(pipeline::sorted_input& sorted, const sort_options& options, platform::file into,
                                 int* error) {
    // The annotated text is built in strings, which report a failed allocation by throwing: a
    // line whose marks do not fit in memory ends the output as a lack of memory.
    try {
        return annotate_all(sorted, options, into, error);
    } catch (const std::bad_alloc&) {
        return annotated_result::memory_failed;
    }
}

}  // namespace rowsort
