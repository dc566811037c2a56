// Key options read text by the rules they carry, not by the process's: two sets of options with
// different text rules, used one after another in one process, key, mark and sort the same lines
// each as its own rules say, and the first set's keys are the same after the second was used.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "keys/key_encoding.h"
#include "keys/key_spans.h"
#include "keys/keyed_sort.h"
#include "keys/locale_rules.h"
#include "lines/line_format.h"
#include "lines/line_store.h"
#include "order/engine_tunables.h"
#include "program_runner.h"
#include "test_support.h"

extern char** environ;

namespace {

using keys::key_options;

// A collation image has no bound known beforehand: asked again with the room the first call names.
std::string key_of(const std::string& line, const key_options& options) {
    std::string key(16, '\0');
    const std::size_t length = keys::encode_key(line.data(), line.size(), options, key.data(), key.size());
    if (length > key.size()) {
        key.resize(length);
        keys::encode_key(line.data(), line.size(), options, key.data(), key.size());
    }
    key.resize(length);
    return key;
}

int sign_of(int c) { return (c > 0) - (c < 0); }

int key_order(const std::string& a, const std::string& b, const key_options& options) {
    return sign_of(key_of(a, options).compare(key_of(b, options)));
}

// A locale unlike C in every rule the keys read: ':' is a blank, ',' the decimal point and '.'
// the thousands separator, MAI the fifth month's name, and (as in Latin-1) -f folds 0xE9 to 0xC9.
keys::text_rules made_up_rules() {
    keys::text_rules rules = keys::c_locale_text_rules;
    rules.blank[':'] = true;
    rules.decimal_point = ',';
    rules.number_separator = '.';
    rules.suffix_separator = '.';
    rules.months[4] = {'M', 'A', 'I'};
    for (unsigned t = 0; t < 8; ++t) {
        if ((t & 1) != 0) rules.tables[t][':'] = ':';  // -d keeps the locale's blanks
        if ((t & 4) != 0) rules.tables[t][0xE9] = 0xC9;
    }
    return rules;
}

key_options by_options(const char* letters, std::size_t field) {
    key_options options;
    keys::ordering_options order;
    for (const char* at = letters; *at != '\0'; ++at) {
        order.numeric = order.numeric || *at == 'n';
        order.human_numeric = order.human_numeric || *at == 'h';
        order.month = order.month || *at == 'M';
        order.fold = order.fold || *at == 'f';
        order.dictionary = order.dictionary || *at == 'd';
    }
    const bool skips_blanks = std::string(letters).find('b') != std::string::npos;
    if (field == 0) {
        options.global = order;
        options.global_skips_blanks = skips_blanks;
    } else {
        keys::key_spec key;
        key.start_field = field;
        key.end_field = field;
        key.order = order;
        options.keys.push_back(key);
    }
    return options;
}

struct rules_case {
    const char* what;
    const char* letters;
    std::size_t field;  // 0: the whole line
    const char* a;
    const char* b;
    int c_order;        // the sign of a's key against b's under the C locale's rules
    int made_up_order;  // and under made_up_rules
    keys::key_span c_span;  // where a's key lies, as --debug marks it
    keys::key_span made_up_span;
};

TEST(KeyOptionsRules, EachOptionsKeyAndMarkByTheirOwnRules) {
    const keys::text_rules made_up = made_up_rules();
    const std::vector<rules_case> cases = {
        {"decimal point and thousands separator", "n", 0, "1.234,5", "2", -1, 1, {0, 5}, {0, 7}},
        {"-h's suffix after a thousands separator", "h", 0, "1.5M", "2M", -1, 1, {0, 4}, {0, 4}},
        {"-h's suffix after the decimal point", "h", 0, "1,5K", "2", -1, 1, {0, 1}, {0, 4}},
        {"month names", "M", 0, "mai", "FEB", -1, 1, {0, 0}, {0, 3}},
        {"blanks split fields", "", 2, "a:b z", "b:z a", 1, -1, {3, 5}, {1, 3}},
        {"-b skips the locale's blanks", "b", 0, "::b", " a", -1, 1, {0, 3}, {2, 3}},
        {"-d keeps the locale's blanks", "d", 0, "a:c", "ab", 1, -1, {0, 3}, {0, 3}},
        {"-f folds as the locale does", "f", 0, "\xE9", "\xD0", 1, -1, {0, 1}, {0, 1}},
    };
    for (const rules_case& c : cases) {
        key_options in_c = by_options(c.letters, c.field);
        key_options in_made_up = in_c;
        in_made_up.text = &made_up;
        const std::string c_key = key_of(c.a, in_c);
        // By turns: neither set leaves anything behind that the other reads.
        EXPECT_EQ(key_order(c.a, c.b, in_c), c.c_order) << c.what;
        EXPECT_EQ(key_order(c.a, c.b, in_made_up), c.made_up_order) << c.what;
        EXPECT_EQ(key_of(c.a, in_c), c_key) << c.what;
        const std::size_t length = std::string(c.a).size();
        std::vector<keys::key_span> spans;
        keys::compared_spans(c.a, length, in_c, spans);
        const keys::key_span c_span = spans.at(0);
        keys::compared_spans(c.a, length, in_made_up, spans);
        const keys::key_span made_up_span = spans.at(0);
        EXPECT_EQ(c_span.begin, c.c_span.begin) << c.what;
        EXPECT_EQ(c_span.end, c.c_span.end) << c.what;
        EXPECT_EQ(made_up_span.begin, c.made_up_span.begin) << c.what;
        EXPECT_EQ(made_up_span.end, c.made_up_span.end) << c.what;
    }
}

using testing_support::gnu_sort;
constexpr const char* collating_locale = "en_US.UTF-8";

// The process in en_US.UTF-8 for a test (strcoll and strxfrm read it there), and in C again after.
class CollatingProcess : public testing_support::folder_test {
protected:
    void SetUp() override {
        testing_support::folder_test::SetUp();
        setenv("LC_ALL", collating_locale, 1);
        collating = keys::adopt_environment_locale();
    }
    void TearDown() override {
        unsetenv("LC_ALL");
        std::setlocale(LC_ALL, "C");
        testing_support::folder_test::TearDown();
    }
    bool locale_is_here() const { return collating.collates; }

    // The lines of `text` sorted as one chunk under `options`.
    std::vector<std::string> sorted_chunk(const std::string& text, const key_options& options) {
        testing_support::write_file(path("in"), text);
        testing_support::test_workers workers(2);
        lines::line_store store;
        store.workers = &workers.pool;
        store.format = lines::single_byte_format('\n');
        EXPECT_TRUE(testing_support::load_whole_file(path("in"), store));
        keys::chunk_sorting sorting{&options};
        EXPECT_TRUE(keys::sort_keyed_chunk(&sorting, store, order::default_limits));
        std::vector<std::string> sorted;
        for (std::uint64_t k = 0; k < store.line_count; ++k) {
            sorted.emplace_back(store.line_table[k], lines::line_length(store, store.line_table[k]));
        }
        lines::release_line_store(store);
        return sorted;
    }

    // GNU sort's lines for `text` with `arguments` under LC_ALL=`locale`.
    std::vector<std::string> gnu_sorted(const std::string& text, std::vector<std::string> arguments,
                                        const char* locale) {
        testing_support::write_file(path("in"), text);
        arguments.push_back("in");
        // The child's whole environment is the locale: set by one assignment, safe after fork.
        static std::string setting;
        static char* only[2];
        setting = std::string("LC_ALL=") + locale;
        only[0] = setting.data();
        only[1] = nullptr;
        const testing_support::program_result result =
            testing_support::run_program(gnu_sort, arguments, folder, [] { environ = only; });
        EXPECT_EQ(result.status, 0) << result.errors;
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t at = result.output.find('\n'); at != std::string::npos; at = result.output.find('\n', from)) {
            lines.push_back(result.output.substr(from, at - from));
            from = at + 1;
        }
        return lines;
    }

    keys::text_rules collating{};
};

// The C locale's options and en_US.UTF-8's in one process: bytes against collation, and ',' as
// nothing against ',' as the thousands separator; each sorts a chunk as GNU sort does in its
// locale, by turns.
TEST_F(CollatingProcess, CAndCollatingOptionsSortEachAsTheirLocale) {
    if (!locale_is_here()) GTEST_SKIP() << collating_locale << " is not on this machine";
    if (access(gnu_sort, X_OK) != 0) GTEST_SKIP() << gnu_sort << " is not here to compare with";
    const std::string text = "b\nB\na\nA\n1,5\n1,000\n2\n";
    for (const char* letters : {"", "n"}) {
        key_options in_c = by_options(letters, 0);
        key_options in_en = in_c;
        in_en.text = &collating;
        const std::vector<std::string> arguments =
            letters[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{std::string("-") + letters};
        const std::vector<std::string> c_order = gnu_sorted(text, arguments, "C");
        const std::vector<std::string> en_order = gnu_sorted(text, arguments, collating_locale);
        ASSERT_NE(c_order, en_order) << letters;
        EXPECT_EQ(sorted_chunk(text, in_c), c_order) << "-" << letters;
        EXPECT_EQ(sorted_chunk(text, in_en), en_order) << "-" << letters;
        EXPECT_EQ(sorted_chunk(text, in_c), c_order) << "-" << letters;
    }
    key_options in_c;
    key_options in_en;
    in_en.text = &collating;
    EXPECT_EQ(key_order("a", "B", in_c), 1);
    EXPECT_EQ(key_order("a", "B", in_en), -1);
    EXPECT_EQ(key_order("a", "B", in_c), 1);
}

}  // namespace
