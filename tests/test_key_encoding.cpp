// The key encoder against GNU sort: lines ordered by their keys' bytes must come out as
// `LC_ALL=C sort -s` puts them, and lines whose keys are the same bytes must be the ones
// `sort -s -u` deems equal. Random lines and options find the faults; the table pins the
// corners of GNU's rules that they turned up, and checks each against GNU sort too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "keys/key_encoding.h"
#include "rowsort/sort_options.h"
#include "program_runner.h"
#include "test_support.h"

// POSIX programs have to declare environ themselves. The callback in gnu_sorted assigns it in the
// child, so that GNU sort starts with an environment of one variable.
extern char** environ;

namespace {

using rowsort::key_spec;
using rowsort::ordering_options;
using rowsort::sort_options;

using testing_support::gnu_sort;

// Each character switches on one flag, so by("nr") gives numeric and reverse. A character that is
// not listed is passed over without an error. That includes 'b': blank skipping lives outside
// ordering_options, in global_skips_blanks and in the two flags of a key_spec.
ordering_options by(const char* letters) {
    ordering_options order;
    for (const char* at = letters; *at != '\0'; ++at) {
        if (*at == 'd') order.dictionary = true;
        if (*at == 'f') order.fold = true;
        if (*at == 'g') order.general_numeric = true;
        if (*at == 'h') order.human_numeric = true;
        if (*at == 'i') order.nonprinting = true;
        if (*at == 'M') order.month = true;
        if (*at == 'n') order.numeric = true;
        if (*at == 'R') order.random = true;
        if (*at == 'r') order.reverse = true;
        if (*at == 'V') order.version = true;
    }
    return order;
}

// The inverse of by(), with the letters in a fixed order whatever order they were given in:
// by("rn") comes back as "nr". A flag added to ordering_options needs a line both here and in
// by(), or GNU sort would be asked for another ordering than the encoder.
std::string letters_of(const ordering_options& order) {
    std::string letters;
    if (order.dictionary) letters += 'd';
    if (order.fold) letters += 'f';
    if (order.general_numeric) letters += 'g';
    if (order.human_numeric) letters += 'h';
    if (order.nonprinting) letters += 'i';
    if (order.month) letters += 'M';
    if (order.numeric) letters += 'n';
    if (order.random) letters += 'R';
    if (order.reverse) letters += 'r';
    if (order.version) letters += 'V';
    return letters;
}

// The arguments follow the order of a -k option's parts. Fields and characters count from 1, and a
// zero at the end has a meaning of its own: end_field 0 runs the key to the end of the line,
// end_char 0 to the end of its last field.
key_spec key(std::size_t start_field, std::size_t start_char, bool start_b, std::size_t end_field,
             std::size_t end_char, bool end_b, const char* letters) {
    key_spec k;
    k.start_field = start_field;
    k.start_char = start_char;
    k.start_skips_blanks = start_b;
    k.end_field = end_field;
    k.end_char = end_char;
    k.end_skips_blanks = end_b;
    k.order = by(letters);
    return k;
}

// No keys are given, so sort_arguments passes the letters as global options and the whole line is
// the key. skips_blanks stands for -b, which has no letter in by().
sort_options whole_line(const char* letters, bool skips_blanks = false) {
    sort_options options;
    options.global = by(letters);
    options.global_skips_blanks = skips_blanks;
    return options;
}

// A separator of -1 stands for no -t option, which leaves GNU sort to split fields at blanks. Any
// value from 0 up is the separator byte itself.
sort_options keyed(int separator, std::vector<key_spec> keys) {
    sort_options options;
    options.separator = separator;
    options.keys = std::move(keys);
    return options;
}

// Takes its argument by value and returns the changed copy, so that a row of the table can wrap a
// call to keyed() in it.
sort_options zero_terminated(sort_options options) {
    options.zero_terminated = true;
    return options;
}

// GNU sort's options for `options`. The tests give no global ordering with keys, so a key
// without letters has none, as it does in `options`.
std::vector<std::string> sort_arguments(const sort_options& options) {
    // Without -s GNU sort settles equal keys by comparing the whole lines. Input order among them
    // would be lost, and with it the check that the encoder finds the same lines equal.
    std::vector<std::string> arguments = {"-s"};
    if (options.zero_terminated) arguments.push_back("-z");
    if (options.separator >= 0) {
        arguments.push_back("-t");
        arguments.push_back(std::string(1, static_cast<char>(options.separator)));
    }
    // GNU sort would read an argument of "-" alone as the name of standard input, so nothing is
    // added when there are no letters. Global letters are left out whenever there are keys, as the
    // note above the function requires.
    if (options.keys.empty()) {
        const std::string letters = letters_of(options.global) + (options.global_skips_blanks ? "b" : "");
        if (!letters.empty()) arguments.push_back("-" + letters);
    }
    // For example, key(1, 1, false, 1, 2, false, "n") becomes "-k1n,1.2", and key(2, 1, false, 2,
    // 1, true, "") becomes "-k2,2.1b".
    for (const key_spec& k : options.keys) {
        std::string text = "-k" + std::to_string(k.start_field);
        if (k.start_char != 1) text += "." + std::to_string(k.start_char);
        // To GNU sort 'b' belongs to the end of the key it is written on, so it is added to the
        // start and to the end separately. The ordering letters hold for the whole key and are
        // written once, after the start.
        if (k.start_skips_blanks) text += 'b';
        text += letters_of(k.order);
        if (k.end_field != 0) {
            text += "," + std::to_string(k.end_field);
            if (k.end_char != 0) text += "." + std::to_string(k.end_char);
            if (k.end_skips_blanks) text += 'b';
        }
        arguments.push_back(text);
    }
    return arguments;
}

// The backslash is escaped along with the bytes outside printable ASCII, so that a literal \x80 in
// a line cannot be mistaken for the byte 0x80 in a failure message.
std::string printable(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // char may be signed, and a high byte would then shift to a negative index into hex. As
        // unsigned, 0xe9 gives the digits 14 and 9, so "\xe9".
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && u != '\\') {
            text += c;
        } else {
            text += "\\x";
            text += hex[u >> 4];
            text += hex[u & 15];
        }
    }
    return text;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    // Appended, not added: g++ 12 warns of a false overlap in " " + printable(word).
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += printable(word);
    }
    return text;
}

// The key of `line`, asked for as a caller that grows its buffer does: first with `room` bytes,
// then with what the first call said it needs. Checks the contract on the way: nothing written
// past the room given, no NUL, within the bound, and the same bytes as with room for the bound.
std::string key_of(const std::string& line, const sort_options& options, std::size_t room) {
    // The buffer has 8 bytes beyond the bound, so that a write a little past it lands in memory
    // that the check below looks at.
    const std::size_t most = keys::most_key_bytes(line.size(), options);
    std::vector<char> buffer(most + 8, '\0');
    // encode_key returns the length of the whole key even if it did not fit. A result above room
    // therefore means that the buffer holds no complete key yet.
    std::size_t length = keys::encode_key(line.data(), line.size(), options, buffer.data(), room);
    // A length above the bound could run past the end of the buffer when the key is copied out
    // below, so the function reports the failure and returns at once with an empty key.
    if (length > most) {
        ADD_FAILURE() << length << " bytes, above the bound of " << most << ", for " << printable(line);
        return {};
    }
    // With 3 bytes of room and a key of 10, the bytes from index 3 on must still be zero; with 10
    // bytes of room and a key of 3, the same holds, since nothing may follow the key either.
    const std::size_t written = std::min(room, length);
    // The key holds no NUL, so any write past the room shows in the zeroed buffer.
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(written), buffer.end(),
                            [](char c) { return c == '\0'; }))
        << "wrote past " << room << " bytes of room for " << printable(line);
    // The buffer is zeroed again so that bytes from the first call cannot stand in for ones the
    // second fails to write: a byte left out would show as a NUL in the search below. The second
    // call gets exactly the length asked for, which also checks that this length is enough.
    if (length > room) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        const std::size_t again = keys::encode_key(line.data(), line.size(), options, buffer.data(), length);
        EXPECT_EQ(again, length) << printable(line);
    }
    std::string key(buffer.data(), length);
    EXPECT_EQ(key.find('\0'), std::string::npos) << printable(line);
    // A third encoding, with more room than the bound, must give the same bytes, so the room a
    // caller offers cannot change the key. The extra byte also keeps the vector from being empty
    // when the bound is 0.
    std::vector<char> roomy(most + 1, '\0');
    const std::size_t full = keys::encode_key(line.data(), line.size(), options, roomy.data(), roomy.size());
    EXPECT_EQ(std::string(roomy.data(), full), key) << printable(line);
    return key;
}

// Plain byte order: unsigned bytes, a prefix first.
int compare_keys(const std::string& a, const std::string& b) {
    // memcmp compares bytes as unsigned char, so 0x80 comes after 0x7f whatever the sign of char.
    // When the shared length ties, the shorter key goes first: "ab" before "abc".
    const int by_bytes = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (by_bytes != 0) return by_bytes;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Encodes the key of every line once, sorts indices by those keys and then picks the lines in that
// order. It advances the caller's generator by one draw for each line, so a second call with the
// same lines tries other buffer sizes.
std::vector<std::string> sorted_by_keys(const std::vector<std::string>& lines, const sort_options& options,
                                        bool unique, std::mt19937& random) {
    std::vector<std::string> keys;
    // The room runs from 0 to three bytes more than the line, so that keys are met which do not
    // fit at all, fit in part, or fit at the first call.
    for (const std::string& line : lines) keys.push_back(key_of(line, options, random() % (line.size() + 4)));
    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort has to be stable: lines with equal keys must stay in input order, as they do under
    // sort -s. Keys and lines stay where they are, and only their indices move.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compare_keys(keys[a], keys[b]) < 0; });
    std::vector<std::string> result;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Equal keys stand next to each other after the sort, so comparing with the neighbour
        // before is enough, even where that neighbour was itself dropped. Of three equal lines the
        // first in the input is kept, as -u does.
        if (unique && i > 0 && keys[order[i]] == keys[order[i - 1]]) continue;
        result.push_back(lines[order[i]]);
    }
    return result;
}

// The fixture gives each test a folder of its own, in which GNU sort runs and finds its input by
// the relative name "in".
class KeyEncoding : public testing_support::folder_test {
protected:
    // What GNU sort makes of `lines` (passed through a file) under `options`.
    std::vector<std::string> gnu_sorted(const std::vector<std::string>& lines, const sort_options& options,
                                        bool unique) {
        // The lines must not hold this byte themselves, or GNU sort would see more lines than the
        // encoder was given. random_token replaces it, and random_line uses a newline between
        // fields only under -z.
        const char end = options.zero_terminated ? '\0' : '\n';
        std::string input;
        // The last line gets its end too, so that a trailing empty line still counts as a line.
        for (const std::string& line : lines) input += line + end;
        testing_support::write_file(path("in"), input);
        std::vector<std::string> arguments = sort_arguments(options);
        if (unique) arguments.push_back("-u");
        arguments.push_back("in");
        // The child's whole environment is LC_ALL=C: set by one assignment, safe after fork.
        static char locale[] = "LC_ALL=C";
        // Static, because a lambda without captures can name only locals of static storage. In the
        // C locale GNU sort compares plain bytes, takes '.' as the decimal point and knows the
        // English month names, whatever the locale of the machine.
        static char* c_locale_only[] = {locale, nullptr};
        const testing_support::program_result result =
            testing_support::run_program(gnu_sort, arguments, folder, [] { environ = c_locale_only; });
        EXPECT_EQ(result.status, 0) << result.errors;
        std::vector<std::string> output;
        std::size_t from = 0;
        // Splits at each end byte, so "a\n\nb\n" gives "a", "" and "b". Empty output gives no
        // lines, and the step of the loop searches from the place the body has just moved past the
        // end byte.
        for (std::size_t at = result.output.find(end); at != std::string::npos; at = result.output.find(end, from)) {
            output.push_back(result.output.substr(from, at - from));
            from = at + 1;
        }
        return output;
    }
};

// The random tests are skipped without GNU sort. The table of corners still checks its keys
// against the order written in each row.
bool have_gnu_sort() { return access(gnu_sort, X_OK) == 0; }

// The first place two sorted outputs part, readably.
::testing::AssertionResult same_lines(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
    // When one output is the beginning of the other, the count below stops at the length of the
    // shorter, and its side of the message reads "(none)".
    if (got == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure()
           << got.size() << " lines against " << expected.size() << "; line " << at << " is \""
           << (at < got.size() ? printable(got[at]) : "(none)") << "\", GNU sort has \""
           << (at < expected.size() ? printable(expected[at]) : "(none)") << "\"";
}

// Random lines in the shapes that meet the rules' corners: numbers in every odd spelling,
// numbers long enough for the long digit counts, floating-point numbers, sizes, month names and
// version strings, mixed case, punctuation, control and high bytes, blanks inside fields, empty
// fields and lines, and many duplicates.
std::string random_token(std::mt19937& random, bool zero) {
    // Every choice is drawn from the caller's generator, so the seed printed with a failure brings
    // back the same lines. n must not be 0.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    static const char* const odd[] = {"-",  ".",    "+5",  "-0",   "00",  "0.0", "-.5", "1e3",   "1,000", "-0.00",
                                      "1.", ".0",   "--1", "0x1F", "-+1", "1.2.3", "+",  "- 3",  ".5",    "5."};
    static const char* const floats[] = {"inf",    "-inf",  "INFINITY", "infinit", "nan",   "-nan",   "nan(1)",
                                         "NaN(0x2)", "1e5000", "-1e5000", "1e-5000", "3.6e-4951", "0x1p3", "0X1.8P1",
                                         "0x",     "1e",    "1e+",      "-.5e1",   "+2.5E-3", "\v7",   "1.8p1",
                                         "0x.8",   "7e0",   "-0e9",     "0.70",    "1e4932", "1.19e4932"};
    static const char* const sizes[] = {"K", "k", "M", "G", "T", "P", "E", "Z", "Y", "R", "Q", "B", "KB", "\x80K"};
    static const char* const months[] = {"jan", "FEB", "Mar", "apr", "MAYDAY", "jun", "JULY", "aug", "sep", "oct",
                                         "Nov", "dec", "ja", "JANx", "foo"};
    static const char* const version_parts[] = {"~", ".", "..", "-", "_", ".tar.gz", ".txt", ".7z", ".a7z", "~rc",
                                                "a", "Z", "beta", "0", "07", "10", "2", "%", "\xe9", ".~"};
    std::string token;
    // Eleven values for ten cases: 6 has no case and leaves the token empty by way of the default,
    // while 3 and 4 share one and make short mixed text twice as likely.
    switch (pick(11)) {
    case 0: {
        if (pick(3) == 0) token += '-';
        // There may be no digits at all, which leaves an empty token, a lone "-" or, with the
        // point below, "-.".
        const std::size_t digits = pick(5);
        for (std::size_t i = 0; i < digits; ++i) {
            // The first digit is made a 0 more often than by chance, for leading zeros. Any digit
            // may be followed by 0x80, which the table shows to be passed over among integer
            // digits and to end a fraction.
            token += static_cast<char>('0' + (i == 0 && pick(3) == 0 ? 0 : pick(10)));
            if (pick(6) == 0) token += '\x80';
        }
        if (pick(2) == 0) {
            token += '.';
            const std::size_t fraction = pick(4);
            for (std::size_t i = 0; i < fraction; ++i) token += static_cast<char>('0' + pick(10));
        }
        break;
    }
    case 1:
        token = odd[pick(sizeof odd / sizeof odd[0])];
        break;
    case 2: {
        // Lengths on both sides of 112 and of 254 digits, the lengths that the rows on long digit
        // counts use.
        static const std::size_t lengths[] = {110, 111, 112, 113, 253, 254, 255};
        if (pick(2) == 0) token += '-';
        const std::size_t digits = lengths[pick(sizeof lengths / sizeof lengths[0])];
        // The first digit is 1 to 9, so that the number really has the length picked. The others
        // are 0 or 9, the two extremes of a digit.
        token += static_cast<char>('1' + pick(9));
        for (std::size_t i = 1; i < digits; ++i) token += static_cast<char>('0' + pick(2) * 9);
        break;
    }
    case 3:
    case 4: {
        static const char letters[] = "aAbBzZ_-.,:[`{~09";
        const std::size_t length = 1 + pick(5);
        // The minus one leaves out the NUL that ends the string literal.
        for (std::size_t i = 0; i < length; ++i) token += letters[pick(sizeof letters - 1)];
        break;
    }
    case 7:
        token = floats[pick(sizeof floats / sizeof floats[0])];
        break;
    case 8: {
        if (pick(3) == 0) token += '-';
        // Half of the numbers are below 10 and so often repeat, while the others go up to 1999,
        // past the 1023 and 1024 where one size suffix gives way to the next.
        token += std::to_string(pick(2) == 0 ? pick(10) : pick(2000));
        if (pick(2) == 0) token += "." + std::to_string(pick(100));
        if (pick(4) != 0) token += sizes[pick(sizeof sizes / sizeof sizes[0])];
        break;
    }
    case 9:
        token = months[pick(sizeof months / sizeof months[0])];
        break;
    case 10: {
        const std::size_t parts = pick(6);
        for (std::size_t i = 0; i < parts; ++i) {
            token += version_parts[pick(sizeof version_parts / sizeof version_parts[0])];
        }
        break;
    }
    case 5: {
        // Bytes from the two ends of the range, which the table's rows on escapes also touch, with
        // both line ends, blanks and a few plain characters among them.
        static const char bytes[] = {'\0', '\x01', '\x02', '\x03', '\x7f', '\x80', '\xe9', '\xfd', '\xfe',
                                     '\xff', '\n',  ' ',    '\t',   '\v',   'a',    'A',    '#',    '5'};
        const std::size_t length = 1 + pick(4);
        for (std::size_t i = 0; i < length; ++i) {
            char c = bytes[pick(sizeof bytes)];
            // Only the byte that ends lines in this round is replaced. Under -z a newline stays as
            // data, and without it a NUL does.
            if (c == (zero ? '\0' : '\n')) c = 'q';
            token += c;
        }
        break;
    }
    default:
        break;
    }
    // One token in five begins with a blank, so that 'b', and the leading blanks of a field when
    // there is no -t, make a difference.
    if (pick(5) == 0) token.insert(0, pick(2) == 0 ? " " : "\t ");
    return token;
}

std::string random_line(std::mt19937& random, const sort_options& options) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::string line;
    // Leading blanks on the line make a difference to where the first field ends only when fields
    // are split at blanks, so none are added here when a separator is set.
    if (options.separator < 0 && pick(4) == 0) line += pick(2) == 0 ? "  " : "\t";
    // From 0 to 5 fields. None gives an empty line, or one of blanks alone, and keys that name a
    // field beyond the line's last are common.
    const std::size_t fields = pick(6);
    for (std::size_t f = 0; f < fields; ++f) {
        if (f > 0) {
            if (options.separator >= 0) {
                line += static_cast<char>(options.separator);
            } else {
                static const char* const runs[] = {" ", " ", "\t", "  ", " \t", "\n"};
                // The newline is the sixth entry and can be picked only under -z; without it, it
                // would end the line. A single space stands twice in the table and is the most
                // likely.
                std::string run = runs[pick(options.zero_terminated ? 6 : 5)];
                line += run;
            }
        }
        line += random_token(random, options.zero_terminated);
    }
    return line;
}

// One way of comparing and the letters GNU sort takes with it: -f with every one, -d and -i
// with text and -V only.
ordering_options random_ordering(std::mt19937& random) {
    auto chance = [&](unsigned in) { return random() % in == 0; };
    ordering_options order;
    // 0 to 3 pick a numeric or month ordering, 4 picks -V and falls through to -d and -i, and 5
    // and 6 are plain text with the same two. GNU sort refuses -d or -i beside a numeric or month
    // ordering, and its exit status would then fail the test.
    switch (random() % 7) {
    case 0: order.numeric = true; break;
    case 1: order.general_numeric = true; break;
    case 2: order.human_numeric = true; break;
    case 3: order.month = true; break;
    case 4: order.version = true; [[fallthrough]];
    default:
        order.dictionary = chance(3);
        order.nonprinting = chance(3);
        break;
    }
    // The condition covers the whole of the or-expression: one in two with -d, -i or -V, one in
    // four otherwise.
    order.fold = chance(order.dictionary || order.nonprinting || order.version ? 2 : 4);
    order.reverse = chance(2);
    return order;
}

bool compares_general_numbers(const sort_options& options) {
    if (options.global.general_numeric) return true;
    return std::any_of(options.keys.begin(), options.keys.end(),
                       [](const key_spec& k) { return k.order.general_numeric; });
}

// GNU sort -g -u keeps every line whose key is a NaN, even two alike ("nan" and "nan"): its NaNs
// never compare equal. Equal keys are one key here, so such lines are left out of -u's rounds.
bool may_hold_nan(const std::vector<std::string>& lines) {
    // Looks at the whole line and not at the keys, so it may answer yes for a line such as
    // "banana". That costs a round of comparison and cannot let a NaN through. The case is folded
    // by hand, for ASCII letters, since "NaN" counts too.
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return lower.find("nan") != std::string::npos;
    });
}

sort_options random_options(std::mt19937& random) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    sort_options options;
    options.zero_terminated = pick(5) == 0;
    if (pick(2) == 0) {
        static const char separators[] = {':', ',', ' ', '\t', '.', '-', 'a', '\xe9', '\x80'};
        // Without the cast '\xe9' would be negative where char is signed, and a negative separator
        // means none.
        options.separator = static_cast<unsigned char>(separators[pick(sizeof separators)]);
    }
    // One round in four has a global ordering and no keys. The two are not mixed, because GNU sort
    // hands global letters down to keys without letters, and sort_arguments does not pass them.
    if (pick(4) == 0) {
        options.global = random_ordering(random);
        options.global_skips_blanks = pick(2) == 0;
        return options;
    }
    const std::size_t count = 1 + pick(3);
    for (std::size_t i = 0; i < count; ++i) {
        key_spec k;
        k.start_field = 1 + pick(4);
        k.start_char = pick(2) == 0 ? 1 : 1 + pick(5);
        k.start_skips_blanks = pick(3) == 0;
        // One key in four has no end and runs to the end of the line.
        if (pick(4) != 0) {
            // The end field lies between one before the start and two after it, so empty keys come
            // up as well. For a start in field 1 the lowest value would be 0, which means no end,
            // and max raises it to 1.
            k.end_field = std::max<std::size_t>(1, k.start_field + pick(4) - 1);
            k.end_char = pick(2) == 0 ? 0 : 1 + pick(5);
            k.end_skips_blanks = pick(3) == 0;
        }
        k.order = random_ordering(random);
        options.keys.push_back(k);
    }
    return options;
}

// Encodes and sorts each set of lines here, lets GNU sort do the same through a file, and compares
// the outputs line by line. Without -u this checks the order, with ties in input order; with -u it
// also checks which keys are equal.
TEST_F(KeyEncoding, OrdersRandomLinesAsGnuSortDoes) {
    if (!have_gnu_sort()) GTEST_SKIP() << gnu_sort << " is not here to compare with";
    for (unsigned seed = 1; seed <= 400; ++seed) {
        std::mt19937 random(seed);
        const sort_options options = random_options(random);
        std::vector<std::string> lines;
        const std::size_t count = 30 + random() % 90;
        for (std::size_t i = 0; i < count; ++i) {
            if (!lines.empty() && random() % 5 == 0) {
                // One line in five repeats an earlier one, so that there are equal keys for -s and
                // -u to act on.
                lines.push_back(lines[random() % lines.size()]);
            } else {
                lines.push_back(random_line(random, options));
            }
        }
        for (const bool unique : {false, true}) {
            // Only the -u round is left out: the plain round still compares the order of the NaNs.
            if (unique && compares_general_numbers(options) && may_hold_nan(lines)) continue;
            ASSERT_TRUE(same_lines(sorted_by_keys(lines, options, unique, random), gnu_sorted(lines, options, unique)))
                << "seed " << seed << ", sort " << joined(sort_arguments(options)) << (unique ? " -u" : "");
        }
    }
}

// One row: two lines, the options they are compared under and the order GNU sort gives them. An
// order of 0 means that their keys must be the same bytes.
struct pair_case {
    const char* what;
    sort_options options;
    std::string a;
    std::string b;
    int order;  // the sign of a's key against b's
};

TEST_F(KeyEncoding, PinsTheCornersOfGnuSortsRules) {
    // A 1 and 111 zeros, 112 digits in all; the next has 254. Both lengths are also among those
    // random_token picks.
    const std::string digits_112 = "1" + std::string(111, '0');
    const std::string digits_254 = "1" + std::string(253, '0');
    // Some literals are split in two because a hexadecimal escape takes in every hexadecimal digit
    // after it: "\x80" "5" is two bytes. Strings that hold a NUL are given with their length,
    // since a C string would end there.
    const pair_case cases[] = {
        {"a plus sign is not read", whole_line("n"), "+5", "0", 0},
        {"a comma is no thousands separator", whole_line("n"), "1,999", "1", 0},
        {"no exponent", whole_line("n"), "1e3", "1", 0},
        {"a lone minus and negative zero are zero", whole_line("n"), "-", "-0.00", 0},
        {"leading zeros and trailing fraction zeros", whole_line("n"), "001.10", "1.1", 0},
        {"a fraction without integer digits", whole_line("n"), "-.5", "-0.4", -1},
        {"0x80 is passed over among integer digits", whole_line("n"), "\x80" "1\x80\x80" "000\x80", "1000", 0},
        {"0x80 ends the fraction", whole_line("n"), "1.\x80" "5", "1", 0},
        {"a vertical tab is no blank", whole_line("n"), "\v5", "x", 0},
        {"a longer fraction", whole_line("n"), "12.5", "12.53", -1},
        {"a longer negative fraction", whole_line("n"), "-12.5", "-12.53", 1},
        {"at the long digit count", whole_line("n"), digits_112, digits_112.substr(1), 1},
        {"at two digits of count", whole_line("n"), digits_254, digits_254.substr(1), 1},
        {"negatives with long counts", whole_line("n"), "-" + digits_254, "-" + digits_112, -1},
        {"reversed numbers", whole_line("nr"), "-1", "1", 1},
        {"a reversed prefix sorts last", whole_line("r"), "ab", "a", -1},
        {"a reversed key before the next", keyed(-1, {key(1, 1, false, 1, 0, false, "r"), key(2, 1, false, 0, 0, false, "")}),
         "ab y", "a x", -1},
        {"a number key before the next", keyed(':', {key(1, 1, false, 1, 0, false, "n"), key(2, 1, false, 0, 0, false, "")}),
         "1.0:b", "1:a", 1},
        {"a negative number's end before the next",
         keyed(':', {key(1, 1, false, 1, 0, false, "n"), key(2, 1, false, 0, 0, false, "")}), "-1.5:a", "-1.55:b", 1},
        {"-d keeps the tab", whole_line("d"), "a\tb", "a b", -1},
        {"-d drops punctuation", whole_line("d"), "a-b", "ab", 0},
        {"-di keeps the tab as -d does", whole_line("di"), "a\tb", "ab", -1},
        {"-i drops the tab", whole_line("i"), "a\tb", "ab", 0},
        {"-f folds to upper case", whole_line("f"), "_", "a", 1},
        {"-b skips leading blanks", whole_line("", true), "  b", "a", 1},
        {"bytes the escapes cover", whole_line(""), std::string("a\0", 2), "a\x01", -1},
        {"the high escapes", whole_line(""), "\xfe", "\xff", -1},
        {"the high escapes reversed", whole_line("r"), "\xfd", "\xfe", 1},
        {"under -z a newline splits fields", zero_terminated(keyed(-1, {key(2, 1, false, 2, 0, false, "")})), "x\nb",
         "xa\nc", -1},
        {"'b' skips on past an empty field", keyed(' ', {key(2, 1, true, 0, 0, false, "")}), "a  b", "a !", 1},
        {"a start character past the field's end", keyed(-1, {key(1, 4, false, 0, 0, false, "")}), "ab cd", "ab ce", -1},
        {"an end character past the field's end", keyed(':', {key(1, 1, false, 1, 4, false, "")}), "ab:c", "ab:d", -1},
        {"an end before the start", keyed(-1, {key(2, 1, false, 1, 0, false, "")}), "b a", "a b", 0},
        {"'b' on the start then a character", keyed(-1, {key(2, 2, true, 0, 0, false, "")}), "x  ab", "x ac", -1},
        {"'b' on the end", keyed(-1, {key(2, 1, false, 2, 1, true, "")}), "x  ab", "x  b", -1},
        {"a number cut by the key's end", keyed(-1, {key(1, 1, false, 1, 2, false, "n")}), "123", "13", -1},
        {"a field beyond the line", keyed(':', {key(3, 1, false, 0, 0, false, "")}), "a:b", "a", 0},
        {"-g: what is no number comes first", whole_line("g"), "x", "nan", -1},
        {"-g: NaNs by their bytes in memory", whole_line("g"), "-nan", "nan(1)", -1},
        {"-g: a NaN's sign is its last byte", whole_line("g"), "nan", "-nan", -1},
        {"-g: NaNs before -inf", whole_line("g"), "nan(9)", "-inf", -1},
        {"-g: overflow is infinity", whole_line("g"), "-1e5000", "-INFINITY", 0},
        {"-g: the largest finite below inf", whole_line("g"), "1.18e4932", "inf", -1},
        {"-g: underflow is zero, and -0 is 0", whole_line("g"), "1e-5000", "-0", 0},
        {"-g: the smallest denormal above zero", whole_line("g"), "3.6e-4951", "0", 1},
        {"-g: hexadecimal", whole_line("g"), "0x1.8p1", "3", 0},
        {"-g: no binary exponent for decimals", whole_line("g"), "1.8p1", "1.8", 0},
        {"-g: an exponent without digits", whole_line("g"), "1e+", "1", 0},
        {"-g: strtold's white space", whole_line("g"), "\v\f\r 4", "5", -1},
        {"-g: a NUL ends the number", whole_line("g"), std::string("1\0" "2", 3), "1", 0},
        {"-g: negatives reversed", whole_line("gr"), "-2", "-1", 1},
        {"-h: the suffix before the value", whole_line("h"), "1023M", "1G", -1},
        {"-h: negative suffixes reversed", whole_line("h"), "-1G", "-1K", -1},
        {"-h: a negative with a suffix below one without", whole_line("h"), "-1K", "-2", -1},
        {"-h: zero whatever its suffix", whole_line("h"), "-0K", "0M", 0},
        {"-h: k is K", whole_line("h"), "1k", "1K", 0},
        {"-h: R and Q are no suffixes", whole_line("h"), "1Q", "1R", 0},
        {"-h: a thousands separator leaves no suffix", whole_line("h"), "1\x80" "000K", "1000", 0},
        {"-h: a suffix after the point", whole_line("h"), "1.K", "2", 1},
        {"-h: a suffix must touch the number", whole_line("h"), "1 K", "1", 0},
        {"-h: -f folds the suffix", whole_line("fh"), "1e3", "2M", 1},
        {"-M: a longer name", whole_line("M"), "JANUARY", " jan", 0},
        {"-M: unknown first", whole_line("M"), "x", "dec", -1},
        {"-M: a vertical tab is no blank", whole_line("M"), "\vfeb", "x", 0},
        {"-M: a name cut by the key's end", keyed(-1, {key(1, 1, false, 1, 2, false, "M")}), "JAN", "x", 0},
        {"-V: the empty string first", whole_line("V"), "", "~", -1},
        {"-V: . before ..", whole_line("V"), ".", "..", -1},
        {"-V: a dot first", whole_line("V"), "...", "~", -1},
        {"-V: '~' before the end", whole_line("V"), "a~", "a", -1},
        {"-V: the end before letters", whole_line("V"), "a", "aZ", -1},
        {"-V: letters before other bytes", whole_line("V"), "az", "a%", -1},
        {"-V: digits as numbers", whole_line("V"), "a07", "a7", 0},
        {"-V: a trailing zero is no number", whole_line("V"), "a0", "a", 0},
        {"-V: the suffix-less part first", whole_line("V"), "hello-8.txt", "hello-8.2.txt", -1},
        {"-V: then the whole", whole_line("V"), "hello.foobar65", "hello.foobar4", 1},
        {"-V: a suffix part begins with a letter", whole_line("V"), "x.a7z", "x.7z", -1},
        {"-V: the manual's example", whole_line("V"), "foo7a.7z", "foo07.7z", -1},
        {"-V: long runs of digits", whole_line("V"), "v" + digits_112, "v" + digits_112.substr(1), 1},
        {"-V: after -d", whole_line("dV"), "a-2", "a1", 1},
        {"-V: after -f", whole_line("fV"), "A.b", "a.B", 0},
        {"-V: reversed", whole_line("Vr"), "a", "a~", -1},
        {"-R: -f folds before the hash", whole_line("Rf"), "abC", "ABc", 0},
        {"-R: -d drops before the hash", whole_line("Rd"), "a-b", "ab", 0},
        {"-R: -i drops before the hash", whole_line("Ri"), "a\x01" "b", "ab", 0},
        {"-R: -b skips blanks before the hash", whole_line("R", true), " \tab", "ab", 0},
        {"-R: the key's bytes only", keyed(':', {key(2, 1, false, 2, 0, false, "R")}), "x:k:1", "y:k:2", 0},
        {"-R: equal hashes leave it to the next key",
         keyed(' ', {key(1, 1, false, 1, 0, false, "R"), key(2, 1, false, 0, 0, false, "")}), "k b", "k a", 1},
        {"-R: and to a reversed one",
         keyed(' ', {key(1, 1, false, 1, 0, false, "Rr"), key(2, 1, false, 0, 0, false, "r")}), "k b", "k a", -1},
    };
    for (const pair_case& c : cases) {
        // The two lines take different ways through key_of: the first starts with as much room as
        // the line has bytes, the second with none, so that any key that is not empty needs a
        // second call.
        const std::string key_a = key_of(c.a, c.options, c.a.size());
        const std::string key_b = key_of(c.b, c.options, 0);
        const int ours = compare_keys(key_a, key_b);
        // compare_keys passes on whatever memcmp returns, of which only the sign is defined, so it
        // is reduced to -1, 0 or 1 before the comparison.
        EXPECT_EQ((ours > 0) - (ours < 0), c.order) << c.what;
        if (!have_gnu_sort()) continue;
        // The row itself must be GNU's rule: -u keeps one of two equal lines.
        const std::vector<std::string> expected =
            c.order == 0 ? std::vector<std::string>{c.a} : (c.order < 0 ? std::vector<std::string>{c.a, c.b}
                                                                        : std::vector<std::string>{c.b, c.a});
        // The lines go in as a, b. For a row of order 0 the output must therefore be a alone, the
        // first of the two; a row of order 1 must come out turned round.
        EXPECT_TRUE(same_lines(gnu_sorted({c.a, c.b}, c.options, true), expected)) << c.what;
    }
}

// -R's keys are a hash whose order GNU sort does not share, so they are checked for what must
// agree: the lines -u keeps (one of each equal key, the first) are GNU sort's, with -R on some
// keys beside d, f, i, V, r and b, and other keys after it.
TEST_F(KeyEncoding, RandomKeysAreEqualWhereGnuSortsAre) {
    if (!have_gnu_sort()) GTEST_SKIP() << gnu_sort << " is not here to compare with";
    // A fixed seed, so that a failing case gives the same keys again. GNU sort picks its own,
    // which does not matter for which keys are equal.
    const keys::random_seed seed = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // GNU sort refuses -R beside -n, -g, -h or -M, so these are cleared. The letters it accepts
    // with -R stay as they were drawn.
    const auto with_random = [](ordering_options order) {
        order.numeric = order.general_numeric = order.human_numeric = order.month = false;
        order.random = true;
        return order;
    };
    for (unsigned seed_of_case = 1; seed_of_case <= 150; ++seed_of_case) {
        std::mt19937 random(seed_of_case);
        sort_options options = random_options(random);
        // Set before the keys are encoded, and one seed for all the lines of a case: equal keys
        // hash alike only under the same seed.
        options.seed = seed;
        if (options.keys.empty()) {
            options.global = with_random(options.global);
        } else {
            for (key_spec& k : options.keys) {
                if (random() % 2 == 0) k.order = with_random(k.order);
            }
            // Makes sure that at least one key has -R, even if the loop above gave it to none. The
            // two indices are drawn separately, so the key that is set may take over the other
            // letters of another key.
            options.keys[random() % options.keys.size()].order =
                with_random(options.keys[random() % options.keys.size()].order);
        }
        std::vector<std::string> lines;
        const std::size_t count = 30 + random() % 90;
        for (std::size_t i = 0; i < count; ++i) {
            // Many repeats and near-repeats: a line again, or with its case changed.
            if (!lines.empty() && random() % 3 == 0) {
                std::string again = lines[random() % lines.size()];
                if (random() % 2 == 0) {
                    // Changes ASCII lower case to upper, so that "abC" comes back as "ABC": the
                    // same key under -f and another one without it.
                    for (char& c : again) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
                }
                lines.push_back(again);
            } else {
                lines.push_back(random_line(random, options));
            }
        }
        // This test has no round without -u, so the whole case is left out. A key without -R may
        // still compare by -g.
        if (compares_general_numbers(options) && may_hold_nan(lines)) continue;
        // Both sides keep the first line of each equal key, but in the order of different hashes.
        // Sorting both results by their bytes leaves just the question of which lines were kept.
        std::vector<std::string> ours = sorted_by_keys(lines, options, true, random);
        std::vector<std::string> theirs = gnu_sorted(lines, options, true);
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        ASSERT_TRUE(same_lines(ours, theirs)) << "seed " << seed_of_case << ", sort " << joined(sort_arguments(options))
                                              << " -u";
    }
}

// The 40 bytes beyond the text are more than the 18 of a -R key, so such a key fits at the first
// call.
std::string random_key_of(const std::string& text, const keys::random_seed& seed, const char* letters = "R") {
    sort_options options = whole_line(letters);
    options.seed = seed;
    return key_of(text, options, text.size() + 40);
}

// The hash behind -R, on 100,000 distinct short keys: no two alike, the first byte spread evenly
// over its 128 values, a key one bit away changing about half of the bits, -r turning the order
// round, and every byte of the seed counting.
TEST(RandomKeys, AreWellMixedAndKeyedByTheWholeSeed) {
    keys::random_seed seed = {0x5e, 0xed};
    constexpr int count = 100000;
    std::vector<std::string> all;
    // One counter for each possible byte value, so that a byte outside the expected range is still
    // counted within the vector.
    std::vector<int> first_bytes(256, 0);
    for (int k = 0; k < count; ++k) {
        all.push_back(random_key_of(std::to_string(k), seed));
        // 18 bytes of 7 bits each carry 126 bits of the hash.
        ASSERT_EQ(all.back().size(), 18u);
        ++first_bytes[static_cast<unsigned char>(all.back()[0])];
    }
    // A copy is sorted, because the check of the seed bytes below finds the key of the number k at
    // all[k].
    std::vector<std::string> distinct = all;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Key bytes run from 1 to 0x80, since a key holds no NUL, so the 128 values of 7 bits are
    // stored one higher.
    for (std::size_t b = 1; b <= 0x80; ++b) {
        // 100000 / 128 is 781 in whole numbers, so each count must lie above 585 and below 976.
        // The spread by chance is about 28, which leaves these limits some seven times as far from
        // the mean.
        EXPECT_GT(first_bytes[b], count / 128 * 3 / 4) << b;
        EXPECT_LT(first_bytes[b], count / 128 * 5 / 4) << b;
    }
    // Flipping one bit of a 20-byte key: each key byte holds 7 bits of the hash.
    const auto bits_apart = [](const std::string& a, const std::string& b) {
        int apart = 0;
        // Taking 1 away undoes the shift of the key bytes. Where char is signed, 0x80 is -128 and
        // becomes -129, whose low 7 bits are those of 127; the mask drops the bits of the sign.
        // Both keys must have the same length.
        for (std::size_t i = 0; i < a.size(); ++i) apart += __builtin_popcount(static_cast<unsigned>((a[i] - 1) ^ (b[i] - 1)) & 0x7F);
        return apart;
    };
    long total = 0;
    int flips = 0;
    std::mt19937 random(3);
    for (int k = 0; k < 2000; ++k) {
        std::string text(20, ' ');
        for (char& c : text) c = static_cast<char>(' ' + random() % 90);
        std::string flipped = text;
        // Only one of the low 7 bits is flipped, so the text stays ASCII.
        flipped[random() % flipped.size()] ^= static_cast<char>(1 << (random() % 7));
        if (flipped == text) continue;
        total += bits_apart(random_key_of(text, seed), random_key_of(flipped, seed));
        ++flips;
    }
    const double mean = static_cast<double>(total) / flips;
    // Half of the 126 bits is 63, so the mean over about 2000 flips may be off by 3 at most.
    EXPECT_GT(mean, 60.0);
    EXPECT_LT(mean, 66.0);
    // -r: every pair the other way round.
    for (int k = 0; k + 1 < 1000; ++k) {
        const std::string a = std::to_string(k);
        const std::string b = std::to_string(k + 1);
        // Since the keys were found distinct above, one of a pair is always the smaller, and -r
        // must make it the larger.
        EXPECT_EQ(compare_keys(random_key_of(a, seed), random_key_of(b, seed)) < 0,
                  compare_keys(random_key_of(a, seed, "Rr"), random_key_of(b, seed, "Rr")) > 0);
    }
    // Each seed byte moves every key.
    for (std::size_t at = 0; at < keys::random_seed_bytes; ++at) {
        // Flips one bit of one seed byte; the same operation at the end of the loop puts it back,
        // so that each round differs from the first seed in a single byte.
        seed[at] ^= 0x10;
        int moved = 0;
        // Compares with the keys made under the first seed. A seed byte that the hash left out
        // would give a count of 0 here, and one used in part of the cases a count below 100.
        for (int k = 0; k < 100; ++k) moved += random_key_of(std::to_string(k), seed) != all[static_cast<std::size_t>(k)];
        EXPECT_EQ(moved, 100) << "seed byte " << at;
        seed[at] ^= 0x10;
    }
    // The seed is back as it was, and the first key must be too: the key depends on the text and
    // the seed, with nothing carried over between calls.
    EXPECT_EQ(random_key_of("0", seed), all[0]);
}

}  // namespace
