// gen_lines: writes deterministic text files of lines for benchmarks and large tests, fast.
// Takes a kind, a size in MiB (2^20 bytes, fractions allowed) and an output name; writes only
// whole lines, each ending in CR LF (LF alone with --lf; both widened in the UTF-16 kind), and
// stops after the last whole line that fits, so the file falls short of the size by less than one
// line (the one-line kinds fill it exactly). The same kind, size, seed and line end give the same
// bytes on every machine and thread count. Failures print one message to standard error, status 1.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// --- Tunables -----------------------------------------------------------------------------

// Lines are made in chunks, each drawing from its own generator seeded by (seed, chunk number), so
// threads can share the work while the bytes depend on the seed alone. Large enough that thread
// start-up and per-chunk seeding vanish, small enough that a round of chunks stays in memory.
constexpr std::size_t chunk_bytes = std::size_t{4} << 20;

// Enough threads to make lines faster than the page cache takes them; capped because the
// benchmark machine is shared and the writer is the bottleneck beyond this.
constexpr unsigned most_threads = 8;

// Room past a chunk's mark for its last line: the longest line is the runs kind's 350 bytes
// (then the staircase kind's 255), and the 8-byte stores and the 16-byte word copies of the
// makers spill a little further.
constexpr std::size_t chunk_slack = 512;

// Seconds the logs clock advances over one chunk: about its number of lines times the mean step
// of 1.5 s, so the timestamps run on roughly steadily from one chunk into the next.
constexpr std::uint64_t log_seconds_per_chunk = chunk_bytes / 100 * 3 / 2;

// Refuse sizes that are surely typing errors rather than fill a disk by accident.
constexpr double most_megabytes = 1024.0 * 1024.0;

// --- Random numbers -----------------------------------------------------------------------

// splitmix64: one add and a mix per draw, good enough statistics for test data and far faster
// than any library engine; its state is a plain counter, so seeding a chunk is free.
struct random_stream {
    std::uint64_t state = 0;
};

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t next_random(random_stream& stream) {
    stream.state += 0x9e3779b97f4a7c15ULL;
    return mix64(stream.state);
}

// A value in [0, bound) for bound < 2^32, by multiply-and-shift: its bias (a relative bound /
// 2^32) does not matter for test data, and the division it avoids would cost more than the draw.
std::uint32_t random_below(random_stream& stream, std::uint32_t bound) {
    return static_cast<std::uint32_t>(((next_random(stream) >> 32) * bound) >> 32);
}

// A value in [low, high].
std::uint32_t random_between(random_stream& stream, std::uint32_t low, std::uint32_t high) {
    return low + random_below(stream, high - low + 1);
}

// Printable ASCII 0x20-0x7E from the low 8 bits, so one draw gives eight bytes.
char printable_byte(std::uint64_t bits) {
    return static_cast<char>(0x20 + (((bits & 0xff) * 95) >> 8));
}

// Distinct salts keep the shared tables and the chunks on unrelated streams of the same seed.
random_stream stream_for_tables(std::uint64_t seed) { return {mix64(seed ^ 0x5ca1ab1e0ddba11ULL)}; }

random_stream stream_for_chunk(std::uint64_t seed, std::uint64_t chunk) {
    return {mix64(mix64(seed) + chunk * 0xd1b54a32d192ed03ULL)};
}

// --- Formatting ---------------------------------------------------------------------------

char* put_text(char* out, std::string_view text) {
    // An empty view may hold a null pointer, which memcpy may not be given even for 0 bytes.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* put_blanks(char* out, std::size_t count) {
    std::memset(out, ' ', count);
    return out + count;
}

// `value` in exactly `width` decimal digits, zero-padded; the caller makes sure it fits.
char* put_digits(char* out, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i > 0; --i) {
        out[i - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// `value` in decimal without padding.
char* put_number(char* out, std::uint64_t value) {
    unsigned width = 1;
    for (std::uint64_t rest = value / 10; rest != 0; rest /= 10) {
        ++width;
    }
    return put_digits(out, value, width);
}

// `value` in decimal, right-aligned in a field of `width` characters.
char* put_number_right(char* out, std::uint64_t value, unsigned width) {
    char digits[24];
    const auto used = static_cast<std::size_t>(put_number(digits, value) - digits);
    if (used < width) {
        out = put_blanks(out, width - used);
    }
    return put_text(out, {digits, used});
}

// --- The kinds ----------------------------------------------------------------------------

constexpr std::string_view lower_letters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view letters_and_digits = "abcdefghijklmnopqrstuvwxyz0123456789";

// A short string in a fixed slot, so the tables are flat arrays read by every thread.
struct short_text {
    char bytes[24] = {};
    std::uint8_t size = 0;
    std::string_view view() const { return {bytes, size}; }
};

short_text make_short_text(std::string_view text) {
    short_text made;
    made.size = static_cast<std::uint8_t>(std::min(text.size(), sizeof made.bytes));
    std::memcpy(made.bytes, text.data(), made.size);
    return made;
}

// Drawn once from the seed before any chunk is made, read-only afterwards: the vocabulary of the
// words kind, the paths of the logs kind, the pool of the dups kind and the heads of the heads
// kind. Each word is stored in its three casings (lower, upper, capitalised, in that order), so a
// line is made by copies alone.
struct shared_tables {
    std::vector<short_text> vocabulary;
    std::vector<short_text> paths;
    std::vector<short_text> pool;
    std::vector<std::string> heads;
};

constexpr std::size_t vocabulary_size = 5000;
constexpr std::size_t path_count = 200;
constexpr std::size_t pool_size = 300;
// Few enough heads that each one starts thousands of lines in a large file, enough that a sort
// meets every length of common prefix from the shortest head to the longest.
constexpr std::size_t head_count = 1000;
constexpr std::size_t longest_head = 120;

shared_tables make_shared_tables(std::uint64_t seed) {
    random_stream stream = stream_for_tables(seed);
    shared_tables tables;

    for (std::size_t i = 0; i < vocabulary_size; ++i) {
        char word[16];
        const std::uint32_t size = random_between(stream, 2, 12);
        for (std::uint32_t j = 0; j < size; ++j) {
            word[j] = lower_letters[random_below(stream, 26)];
        }
        tables.vocabulary.push_back(make_short_text({word, size}));
        for (std::uint32_t j = 0; j < size; ++j) {
            word[j] = static_cast<char>(word[j] - 'a' + 'A');
        }
        tables.vocabulary.push_back(make_short_text({word, size}));
        for (std::uint32_t j = 1; j < size; ++j) {
            word[j] = static_cast<char>(word[j] - 'A' + 'a');
        }
        tables.vocabulary.push_back(make_short_text({word, size}));
    }

    constexpr std::string_view resources[] = {"users", "orders", "items", "carts"};
    constexpr std::string_view actions[] = {"list", "get", "update", "delete", "search"};
    for (std::size_t i = 0; i < path_count; ++i) {
        char path[24];
        char* out = put_text(path, "/api/v");
        out = put_number(out, random_between(stream, 1, 3));
        *out++ = '/';
        out = put_text(out, resources[random_below(stream, 4)]);
        *out++ = '/';
        out = put_text(out, actions[random_below(stream, 5)]);
        tables.paths.push_back(make_short_text({path, static_cast<std::size_t>(out - path)}));
    }

    for (std::size_t i = 0; i < pool_size; ++i) {
        char entry[24];
        char* out = put_text(entry, "entry-");
        out = put_number(out, random_below(stream, 1'000'001));
        tables.pool.push_back(make_short_text({entry, static_cast<std::size_t>(out - entry)}));
    }

    // The heads grow as a tree: each new one is an earlier head, picked at random, with one more
    // word and that head's separator, so heads share prefixes with each other at every depth.
    // Drawn last, so the other tables stay what they were before there were heads.
    constexpr std::string_view roots[] = {
        "https://host.example/", "https://cdn.example.net/static/", "http://api.example.org/v2/",
        "/usr/share/doc/",       "/var/lib/dpkg/",                  "/home/user/projects/",
        "com.example.service.",  "org.example.platform.",           "net.example.tools.module.",
    };
    for (const std::string_view root : roots) {
        tables.heads.emplace_back(root);
    }
    while (tables.heads.size() < head_count) {
        const auto known = static_cast<std::uint32_t>(tables.heads.size());
        std::string head = tables.heads[random_below(stream, known)];
        const std::string_view word =
            tables.vocabulary[3 * random_below(stream, vocabulary_size)].view();
        if (head.size() + word.size() + 1 <= longest_head) {
            const char separator = head.back();
            head += word;
            head += separator;
            tables.heads.push_back(std::move(head));
        }
    }
    return tables;
}

// What one chunk carries from line to line: only the logs clock.
struct chunk_state {
    std::uint64_t clock = 0;
};

// Each maker writes one line's bytes (no line end) at `out` and returns the end; it may scribble
// up to chunk_slack bytes past its line, which the next line or line end overwrites.
using line_maker = char* (*)(random_stream&, const shared_tables&, chunk_state&, char* out);

// Printable ASCII 0x20-0x7E, lengths 1 to 100: eight bytes from each draw.
char* make_random_line(random_stream& stream, const shared_tables&, chunk_state&, char* out) {
    const std::uint32_t size = random_between(stream, 1, 100);
    for (std::uint32_t done = 0; done < size; done += 8) {
        std::uint64_t bits = next_random(stream);
        for (int i = 0; i < 8; ++i) {
            out[done + static_cast<std::uint32_t>(i)] = printable_byte(bits);
            bits >>= 8;
        }
    }
    return out + size;
}

// One to six vocabulary words, a fifth of them upper case and three tenths capitalised, joined by
// one separator per line; the same phrase recurs in several casings, so case-blind order sees
// many ties. Three of the separators sit between 'Z' and 'a', where folding to lower case and
// folding to upper case disagree.
char* make_words_line(random_stream& stream, const shared_tables& tables, chunk_state&, char* out) {
    constexpr char separators[] = {' ', ' ', ' ', '_', '-', '[', '^'};
    const std::uint32_t count = random_between(stream, 1, 6);
    const char separator = separators[random_below(stream, sizeof separators)];
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i != 0) {
            *out++ = separator;
        }
        // One draw gives both the word (high half) and its casing (low half).
        const std::uint64_t bits = next_random(stream);
        const std::uint64_t word = ((bits >> 32) * vocabulary_size) >> 32;
        const std::uint64_t casing = ((bits & 0xffffffff) * 10) >> 32;
        const std::uint64_t form = casing < 2 ? 1 : casing < 5 ? 2 : 0;
        const short_text& chosen = tables.vocabulary[word * 3 + form];
        // A whole slot's 16 bytes at once; what lies past the word is overwritten next.
        std::memcpy(out, chosen.bytes, 16);
        out += chosen.size;
    }
    return out;
}

// "2026-12-DD HH:MM:SS.mmm host LEVEL METHOD path status=S bytes=B": the clock only moves
// forwards (wrapping at day 28), so lines share long prefixes and the input is in runs.
char* make_log_line(random_stream& stream, const shared_tables& tables, chunk_state& state,
                    char* out) {
    constexpr std::string_view levels[] = {"INFO ", "INFO ", "INFO ", "WARN ", "ERROR", "DEBUG"};
    constexpr std::string_view methods[] = {"GET", "POST", "PUT"};
    constexpr unsigned statuses[] = {200, 200, 200, 201, 304, 404, 500};

    state.clock += random_below(stream, 4);
    const std::uint64_t second = state.clock % 86400;
    out = put_text(out, "2026-12-");
    out = put_digits(out, 1 + (state.clock / 86400) % 28, 2);
    *out++ = ' ';
    out = put_digits(out, second / 3600, 2);
    *out++ = ':';
    out = put_digits(out, second / 60 % 60, 2);
    *out++ = ':';
    out = put_digits(out, second % 60, 2);
    *out++ = '.';
    out = put_digits(out, random_below(stream, 1000), 3);
    out = put_text(out, " web");
    out = put_digits(out, random_below(stream, 40), 2);
    out = put_text(out, ".example.internal ");
    out = put_text(out, levels[random_below(stream, 6)]);
    *out++ = ' ';
    out = put_text(out, methods[random_below(stream, 3)]);
    *out++ = ' ';
    out = put_text(out, tables.paths[random_below(stream, path_count)].view());
    out = put_text(out, " status=");
    out = put_number(out, statuses[random_below(stream, 7)]);
    out = put_text(out, " bytes=");
    return put_number(out, random_below(stream, 100'000));
}

// Fixed-width records of 44 bytes: "%08d %-12s %-10s %9.2f %c" - an id, a city in mixed case, an
// eight-letter code, an amount and a flag, so every column starts at the same offset.
char* make_column_line(random_stream& stream, const shared_tables&, chunk_state&, char* out) {
    constexpr std::string_view cities[] = {"Amsterdam", "berlin", "Cairo", "dakar",   "Edinburgh",
                                           "Fez",       "GENEVA", "hanoi", "Izmir",   "Jakarta"};
    constexpr char flags[] = {'Y', 'N', 'y', 'n'};

    out = put_digits(out, random_below(stream, 100'000'000), 8);
    *out++ = ' ';
    const std::string_view city = cities[random_below(stream, 10)];
    out = put_text(out, city);
    out = put_blanks(out, 12 - city.size() + 1);
    for (int i = 0; i < 8; ++i) {
        *out++ = lower_letters[random_below(stream, 26)];
    }
    out = put_blanks(out, 3);
    const std::uint32_t cents = random_below(stream, 10'000'001);
    out = put_number_right(out, cents / 100, 6);
    *out++ = '.';
    out = put_digits(out, cents % 100, 2);
    *out++ = ' ';
    *out++ = flags[random_below(stream, 4)];
    return out;
}

// Comma-separated records, as a database export writes them: an integer id, a name in mixed
// case, a signed decimal with a varying number of integer digits, a timestamp and a word, for
// sorts by a field (-t, -k3,3n) and unique keys (-t, -k2,2 -u).
char* make_record_line(random_stream& stream, const shared_tables&, chunk_state&, char* out) {
    constexpr std::string_view names[] = {"alice", "Bob", "carol", "DAVE", "eve", "Frank", "grace", "Heidi",
                                          "ivan", "Judy", "mallory", "Niaj", "olivia", "Peggy", "rupert", "Sybil"};
    constexpr std::string_view words[] = {"open", "closed", "pending", "void", "paid", "late", "new", "held"};
    out = put_number(out, random_below(stream, 100'000'000));
    *out++ = ',';
    out = put_text(out, names[random_below(stream, 16)]);
    out = put_digits(out, random_below(stream, 1000), 3);
    *out++ = ',';
    if (random_below(stream, 3) == 0) *out++ = '-';
    static constexpr std::uint32_t magnitudes[] = {10, 1'000, 100'000, 10'000'000};
    out = put_number(out, random_below(stream, magnitudes[random_below(stream, 4)]));
    *out++ = '.';
    out = put_digits(out, random_below(stream, 100), 2);
    *out++ = ',';
    out = put_text(out, "2026-");
    out = put_digits(out, 1 + random_below(stream, 12), 2);
    *out++ = '-';
    out = put_digits(out, 1 + random_below(stream, 28), 2);
    *out++ = 'T';
    out = put_digits(out, random_below(stream, 24), 2);
    *out++ = ':';
    out = put_digits(out, random_below(stream, 60), 2);
    *out++ = ':';
    out = put_digits(out, random_below(stream, 60), 2);
    *out++ = ',';
    return put_text(out, words[random_below(stream, 8)]);
}

// Comma-separated measures, one field for each order that reads a value: a size with an SI
// suffix (-h), a package version (-V), a float with an exponent, sometimes inf or nan (-g) and a
// month name in any case (-M), for sorts such as -t, -k1,1h or -t, -k2,2V.
char* make_measure_line(random_stream& stream, const shared_tables&, chunk_state&, char* out) {
    constexpr std::string_view suffixes[] = {"", "K", "M", "G", "T", "k"};
    constexpr std::string_view packages[] = {"libfoo", "zlib", "gcc", "python3", "vim", "openssl"};
    constexpr std::string_view tags[] = {"", "", "", "~rc1", "~beta2", "a", "-1", ".orig"};
    constexpr std::string_view months[] = {"Jan", "FEB", "mar", "Apr", "may", "JUN", "Jul", "aug",
                                           "Sep", "OCT", "nov", "Dec", "none"};
    out = put_number(out, random_below(stream, 1000));
    if (random_below(stream, 2) == 0) {
        *out++ = '.';
        out = put_digits(out, random_below(stream, 10), 1);
    }
    out = put_text(out, suffixes[random_below(stream, 6)]);
    *out++ = ',';
    out = put_text(out, packages[random_below(stream, 6)]);
    *out++ = '-';
    out = put_number(out, random_below(stream, 20));
    for (std::uint32_t parts = random_between(stream, 1, 3); parts > 0; --parts) {
        *out++ = '.';
        out = put_number(out, random_below(stream, 120));
    }
    out = put_text(out, tags[random_below(stream, 8)]);
    *out++ = ',';
    const std::uint32_t special = random_below(stream, 200);
    if (special == 0) {
        out = put_text(out, "inf");
    } else if (special == 1) {
        out = put_text(out, "nan");
    } else {
        if (random_below(stream, 3) == 0) *out++ = '-';
        out = put_number(out, random_below(stream, 10));
        *out++ = '.';
        out = put_digits(out, random_below(stream, 100'000), 5);
        *out++ = 'e';
        *out++ = random_below(stream, 2) == 0 ? '-' : '+';
        out = put_digits(out, random_below(stream, 40), 2);
    }
    *out++ = ',';
    return put_text(out, months[random_below(stream, 13)]);
}

// 300 distinct "entry-N" lines, each repeated many times.
char* make_dup_line(random_stream& stream, const shared_tables& tables, chunk_state&, char* out) {
    return put_text(out, tables.pool[random_below(stream, pool_size)].view());
}

// 'a' 0 to 250 times, 'b', then one to four printable bytes: any two lines share a run of a's as
// long as the shorter one's, so comparisons walk equal prefixes of every length up to 250.
char* make_staircase_line(random_stream& stream, const shared_tables&, chunk_state&, char* out) {
    const std::uint32_t run = random_between(stream, 0, 250);
    std::memset(out, 'a', run);
    out += run;
    *out++ = 'b';
    const std::uint32_t tail = random_between(stream, 1, 4);
    std::uint64_t bits = next_random(stream);
    for (std::uint32_t i = 0; i < tail; ++i) {
        *out++ = printable_byte(bits);
        bits >>= 8;
    }
    return out;
}

// A head from the tree (URL, path or dotted key, 14 to 120 bytes), then 4 to 12 letters and
// digits: lines with one head share all of it, lines with related heads share part of it.
char* make_head_line(random_stream& stream, const shared_tables& tables, chunk_state&, char* out) {
    out = put_text(out, tables.heads[random_below(stream, head_count)]);
    const std::uint32_t size = random_between(stream, 4, 12);
    for (std::uint32_t i = 0; i < size; ++i) {
        *out++ = letters_and_digits[random_below(stream, 36)];
    }
    return out;
}

// A run of '0' (three lines in four) or '~', 0 to 300 bytes, in half the lines a run of '-' of 1
// to 40 bytes, then 2 to 10 lower-case letters: lines share runs at every depth, as in the
// staircase kind, but of two bytes, some nested in a second run, and followed by longer tails.
char* make_runs_line(random_stream& stream, const shared_tables&, chunk_state&, char* out) {
    const char repeated = random_below(stream, 4) == 0 ? '~' : '0';
    const std::uint32_t run = random_between(stream, 0, 300);
    std::memset(out, repeated, run);
    out += run;
    if (random_below(stream, 2) == 0) {
        const std::uint32_t inner = random_between(stream, 1, 40);
        std::memset(out, '-', inner);
        out += inner;
    }
    const std::uint32_t tail = random_between(stream, 2, 10);
    for (std::uint32_t i = 0; i < tail; ++i) {
        *out++ = lower_letters[random_below(stream, 26)];
    }
    return out;
}

// URLs as a web server's access log lists them: one of six hosts, 3 to 9 path segments, each a
// word of a small vocabulary with the first words far more common than the rest (so that many
// lines share long paths and part at every depth), then an item page or a query.
char* make_url_line(random_stream& stream, const shared_tables& tables, chunk_state&, char* out) {
    constexpr std::string_view hosts[] = {
        "https://www.example.com",        "https://static.example-cdn.net", "http://intranet.example.local:8080",
        "https://api.example.io",         "https://shop.example.co.uk",     "https://docs.example.org",
    };
    constexpr std::uint32_t segment_words = 24;
    out = put_text(out, hosts[random_below(stream, 6)]);
    for (std::uint32_t segments = random_between(stream, 3, 9); segments > 0; --segments) {
        *out++ = '/';
        // A word below a random bound: word k is drawn about as often as the words after it.
        const std::uint32_t word = random_below(stream, random_below(stream, segment_words) + 1);
        out = put_text(out, tables.vocabulary[3 * word].view());
    }
    if (random_below(stream, 2) == 0) {
        out = put_text(out, "/item-");
        out = put_digits(out, random_below(stream, 1'000'000), 6);
        return put_text(out, ".html");
    }
    out = put_text(out, "?id=");
    return put_number(out, random_below(stream, 100'000));
}

// A, C, G and T, lengths 20 to 100: 32 letters from each draw. So small an alphabet makes long
// equal prefixes common among many lines, and keys that differ only deep inside.
char* make_dna_line(random_stream& stream, const shared_tables&, chunk_state&, char* out) {
    constexpr char bases[] = {'A', 'C', 'G', 'T'};
    const std::uint32_t size = random_between(stream, 20, 100);
    for (std::uint32_t done = 0; done < size; done += 32) {
        std::uint64_t bits = next_random(stream);
        for (std::uint32_t i = 0; i < 32; ++i) {
            out[done + i] = bases[bits & 3];
            bits >>= 2;
        }
    }
    return out + size;
}

// Digits only, lengths 1 to 20 (leading zeros included): ten byte values in a row of the table.
char* make_digits_line(random_stream& stream, const shared_tables&, chunk_state&, char* out) {
    const std::uint32_t size = random_between(stream, 1, 20);
    for (std::uint32_t done = 0; done < size; done += 8) {
        std::uint64_t bits = next_random(stream);
        for (std::uint32_t i = 0; i < 8; ++i) {
            out[done + i] = static_cast<char>('0' + (((bits & 0xff) * 10) >> 8));
            bits >>= 8;
        }
    }
    return out + size;
}

// The words kind's line as a Windows editor saves it in UTF-16LE: every byte is ASCII, so each is
// followed by a zero byte. The job widens the line end and puts the byte order mark first.
char* make_utf16_line(random_stream& stream, const shared_tables& tables, chunk_state& state,
                      char* out) {
    char narrow[128];  // a words line is at most 77 bytes; its last 16-byte copy ends by byte 81
    const char* const end = make_words_line(stream, tables, state, narrow);
    for (const char* in = narrow; in != end; ++in) {
        *out++ = *in;
        *out++ = '\0';
    }
    return out;
}

// The one-line kinds fill `size` bytes of their single line; they may write up to 8 bytes past.
using line_filler = void (*)(random_stream&, char* out, std::size_t size);

void fill_printable(random_stream& stream, char* out, std::size_t size) {
    for (std::size_t done = 0; done < size; done += 8) {
        std::uint64_t bits = next_random(stream);
        for (std::size_t i = 0; i < 8; ++i) {
            out[done + i] = printable_byte(bits);
            bits >>= 8;
        }
    }
}

void fill_nul(random_stream&, char* out, std::size_t size) { std::memset(out, 0, size); }

// The order in which lines reach the file. Any other than as made needs all of them at once.
enum class line_order { as_made, ascending, descending, organ_pipe };

struct kind_entry {
    std::string_view name;
    line_maker make = nullptr;    // the kinds of many lines
    line_filler fill = nullptr;   // or the kinds of one line that fills the file
    line_order order = line_order::as_made;
    bool utf16 = false;           // line end widened, byte order mark first
    // Mixed into the seed of every chunk's stream: kinds added later draw apart from the older
    // kinds, whose bytes stay what they were.
    std::uint64_t salt = 0;
};

constexpr kind_entry kinds[] = {
    {"random", make_random_line}, {"words", make_words_line}, {"logs", make_log_line},
    {"columns", make_column_line}, {"dups", make_dup_line},
    {.name = "records", .make = make_record_line},
    {.name = "measures", .make = make_measure_line},
    {.name = "staircase", .make = make_staircase_line},
    {.name = "heads", .make = make_head_line},
    {.name = "runs", .make = make_runs_line, .salt = 0x72756e73},
    {.name = "urls", .make = make_url_line, .salt = 0x75726c73},
    {.name = "dna", .make = make_dna_line},
    {.name = "digits", .make = make_digits_line},
    {.name = "hugeline", .fill = fill_printable},
    {.name = "nul", .fill = fill_nul},
    {.name = "utf16", .make = make_utf16_line, .utf16 = true},
    {.name = "sorted", .make = make_random_line, .order = line_order::ascending},
    {.name = "reversed", .make = make_random_line, .order = line_order::descending},
    {.name = "organpipe", .make = make_random_line, .order = line_order::organ_pipe},
};

// --- Making and writing chunks ------------------------------------------------------------

struct job {
    line_maker make = nullptr;
    line_filler fill = nullptr;
    std::uint64_t seed = 1;
    std::uint64_t salt = 0;  // the kind's (kind_entry)
    std::string_view line_end = "\r\n";
    std::string_view file_head;  // before the first line: the UTF-16 byte order mark
    shared_tables tables;
};

// Left uninitialised: every byte written out is made first.
struct chunk_buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

// Where the made bytes go: the output file, or memory when the lines are reordered first.
struct byte_sink {
    std::FILE* file = nullptr;
    char* memory = nullptr;  // when no file: room for the whole limit, filled from the start
    std::size_t used = 0;
};

bool put_bytes(byte_sink& sink, const char* bytes, std::size_t size) {
    if (sink.file != nullptr) {
        return std::fwrite(bytes, 1, size, sink.file) == size;
    }
    std::memcpy(sink.memory + sink.used, bytes, size);
    sink.used += size;
    return true;
}

unsigned thread_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, most_threads); }

// Runs task(0) to task(count - 1) at once, task(0) on the caller's thread and each other one on a
// thread of its own; a thread that cannot be started leaves its task to the caller, which changes
// the speed and never the result.
template <typename task_function>
void run_tasks(std::size_t count, const task_function& task) {
    std::vector<std::thread> helpers;
    std::vector<std::size_t> left_over;
    helpers.reserve(count);
    left_over.reserve(count);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back([&task, i] { task(i); });
        } catch (const std::system_error&) {
            left_over.push_back(i);
        }
    }
    if (count != 0) {
        task(0);
    }
    for (const std::size_t i : left_over) {
        task(i);
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

// Chunk `number` starts at or after offset number * chunk_bytes, since every chunk before it holds
// at least chunk_bytes; so no more than this of it can ever reach a file of `limit` bytes.
std::size_t chunk_bytes_wanted(std::uint64_t limit, std::uint64_t number) {
    const std::uint64_t start = number * chunk_bytes;
    if (start >= limit) {
        return 0;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, limit - start));
}

// A one-line kind's chunk is bytes [number * chunk_bytes, + wanted) of a line of exactly `limit`
// bytes, whose last bytes are the line end; the caller makes sure the limit holds the line end.
void make_one_line_chunk(const job& work, std::uint64_t limit, std::uint64_t number,
                         random_stream& stream, chunk_buffer& chunk) {
    const std::size_t wanted = chunk_bytes_wanted(limit, number);
    work.fill(stream, chunk.bytes.get(), wanted);
    const std::uint64_t start = number * chunk_bytes;
    const std::uint64_t line_end_start = limit - work.line_end.size();
    for (std::uint64_t at = std::max(start, line_end_start); at < start + wanted; ++at) {
        chunk.bytes[at - start] = work.line_end[at - line_end_start];
    }
    chunk.size = wanted;
}

// Fills `chunk` with whole lines of chunk `number` until it holds at least the bytes wanted of it;
// the last line may run past that mark, never past the slack. The bytes are a prefix of what any
// larger limit would give, so a smaller file is the start of a larger one.
void make_chunk(const job& work, std::uint64_t limit, std::uint64_t number, chunk_buffer& chunk) {
    random_stream stream = stream_for_chunk(work.seed ^ work.salt, number);
    if (work.fill != nullptr) {
        make_one_line_chunk(work, limit, number, stream, chunk);
        return;
    }
    chunk_state state{1'700'000'000 + number * log_seconds_per_chunk};
    char* const begin = chunk.bytes.get();
    char* const mark = begin + chunk_bytes_wanted(limit, number);
    char* out = begin;
    if (number == 0) {
        out = put_text(out, work.file_head);
    }
    // At least one line even when the file head reaches the mark: a head alone is no line.
    do {
        out = work.make(stream, work.tables, state, out);
        out = put_text(out, work.line_end);
    } while (out < mark);
    chunk.size = static_cast<std::size_t>(out - begin);
}

// Makes chunks [first, first + count) into buffers [0, count) of `round`, one thread each.
void make_round(const job& work, std::uint64_t limit, std::uint64_t first, std::size_t count,
                std::vector<chunk_buffer>& round) {
    run_tasks(count, [&](std::size_t i) { make_chunk(work, limit, first + i, round[i]); });
}

// How many bytes of `chunk` to write when at most `room` may go: all of it, or up to and
// including the last line end that fits.
std::size_t whole_lines_within(const chunk_buffer& chunk, std::uint64_t room,
                               std::string_view line_end) {
    if (chunk.size <= room) {
        return chunk.size;
    }
    const std::string_view fitting(chunk.bytes.get(), static_cast<std::size_t>(room));
    const std::size_t last_end = fitting.rfind(line_end);
    return last_end == std::string_view::npos ? 0 : last_end + line_end.size();
}

// Makes the file's bytes: rounds of chunks alternate between two sets of buffers, so the next
// round is made while this one goes to the sink. Returns false on a write error (errno set).
bool write_lines_file(const job& work, std::uint64_t limit, byte_sink& sink) {
    // Every chunk holds at least chunk_bytes, so this many chunks always reach the limit.
    const std::uint64_t chunks_needed = (limit + chunk_bytes - 1) / chunk_bytes;
    std::vector<chunk_buffer> current(std::min<std::uint64_t>(thread_count(), chunks_needed));
    std::vector<chunk_buffer> next(current.size());
    const std::size_t buffer_size = chunk_bytes_wanted(limit, 0) + chunk_slack;
    for (std::size_t i = 0; i < current.size(); ++i) {
        current[i].bytes = std::make_unique_for_overwrite<char[]>(buffer_size);
        next[i].bytes = std::make_unique_for_overwrite<char[]>(buffer_size);
    }

    std::uint64_t written = 0;
    std::uint64_t first = 0;
    std::size_t count = current.size();
    make_round(work, limit, first, count, current);
    while (count != 0) {
        const std::uint64_t next_first = first + count;
        const std::uint64_t chunks_left = chunks_needed - std::min(chunks_needed, next_first);
        const auto next_count =
            static_cast<std::size_t>(std::min<std::uint64_t>(next.size(), chunks_left));
        std::thread maker;
        if (next_count != 0) {
            try {
                maker = std::thread(make_round, std::cref(work), limit, next_first, next_count,
                                    std::ref(next));
            } catch (const std::system_error&) {
                // Made below, after this round is written.
            }
        }

        bool full = false;
        bool failed = false;
        for (std::size_t i = 0; i < count && !full && !failed; ++i) {
            const std::size_t size =
                whole_lines_within(current[i], limit - written, work.line_end);
            full = size < current[i].size;
            failed = size != 0 && !put_bytes(sink, current[i].bytes.get(), size);
            written += size;
        }

        if (maker.joinable()) {
            maker.join();
        } else if (next_count != 0 && !full && !failed) {
            make_round(work, limit, next_first, next_count, next);
        }
        if (failed) {
            return false;
        }
        if (full) {
            break;
        }
        std::swap(current, next);
        first = next_first;
        count = next_count;
    }
    return true;
}

// --- Reordering lines ---------------------------------------------------------------------

// Sorts in unsigned byte order (std::string_view compares through char_traits<char>, which
// compares as unsigned char): a part per thread, then rounds of merges of neighbouring parts.
void sort_lines(std::vector<std::string_view>& lines) {
    const std::size_t parts = thread_count();
    std::vector<std::size_t> bounds(parts + 1);
    for (std::size_t i = 0; i <= parts; ++i) {
        bounds[i] = lines.size() * i / parts;
    }
    const auto at = [&](std::size_t part) {
        return lines.begin() + static_cast<std::ptrdiff_t>(bounds[std::min(part, parts)]);
    };
    run_tasks(parts, [&](std::size_t i) { std::sort(at(i), at(i + 1)); });
    for (std::size_t width = 1; width < parts; width *= 2) {
        run_tasks((parts + 2 * width - 1) / (2 * width), [&](std::size_t i) {
            const std::size_t part = 2 * width * i;
            std::inplace_merge(at(part), at(part + width), at(part + 2 * width));
        });
    }
}

// Sorted lines into organ-pipe order: the even-numbered ones rising, then the odd-numbered ones
// falling, so the largest line sits about in the middle and both slopes are as long.
std::vector<std::string_view> organ_pipe(const std::vector<std::string_view>& sorted) {
    std::vector<std::string_view> arranged;
    arranged.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); i += 2) {
        arranged.push_back(sorted[i]);
    }
    for (std::size_t i = sorted.size() / 2 * 2; i >= 2; i -= 2) {
        arranged.push_back(sorted[i - 1]);
    }
    return arranged;
}

// The kinds that reorder lines: the file the line maker gives for this seed and size, made in
// memory, its lines cut out, sorted and written in `order` - the same lines, the same size.
// Holds the file and two tables of its lines: with random's lines of 52 bytes on average, about
// 1.6 times the size. Returns false on a write error or when memory runs out (errno set).
bool write_reordered_file(const job& work, std::uint64_t limit, line_order order,
                          std::FILE* output) {
    const std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(limit)]);
    if (text == nullptr) {
        errno = ENOMEM;
        return false;
    }
    try {
        byte_sink memory{nullptr, text.get(), 0};
        write_lines_file(work, limit, memory);
        const std::string_view made(text.get(), memory.used);
        std::vector<std::string_view> lines;
        lines.reserve(static_cast<std::size_t>(std::count(made.begin(), made.end(), '\n')));
        for (std::size_t begin = 0; begin < made.size();) {
            // Every made line has its line end; the bound only keeps the loop finite.
            const std::size_t end = std::min(made.find(work.line_end, begin), made.size());
            lines.push_back(made.substr(begin, end - begin));
            begin = end + work.line_end.size();
        }
        sort_lines(lines);
        if (order == line_order::descending) {
            std::reverse(lines.begin(), lines.end());
        } else if (order == line_order::organ_pipe) {
            lines = organ_pipe(lines);
        }

        byte_sink file{output};
        const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunk_bytes);
        std::size_t used = 0;
        for (const std::string_view line : lines) {
            if (used + line.size() + work.line_end.size() > chunk_bytes) {
                if (!put_bytes(file, buffer.get(), used)) {
                    return false;
                }
                used = 0;
            }
            used = static_cast<std::size_t>(put_text(put_text(buffer.get() + used, line),
                                                     work.line_end) -
                                            buffer.get());
        }
        return used == 0 || put_bytes(file, buffer.get(), used);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

// --- Command line -------------------------------------------------------------------------

constexpr const char* usage_text =
    "usage: gen_lines KIND MEGABYTES OUTPUT [--seed N] [--lf]\n"
    "  KIND:  random     printable ASCII, lengths 1 to 100\n"
    "         words      mixed-case words and phrases, many near-duplicates under case folding\n"
    "         logs       log lines with long shared prefixes (timestamps, hosts, paths)\n"
    "         columns    fixed-width records, for column and key-length sorts\n"
    "         dups       few distinct lines, many repeats\n"
    "         records    comma-separated id, name, signed decimal, timestamp, word\n"
    "         measures   comma-separated size (1.5K), version, float (2.5e-07), month name\n"
    "         staircase  'a' 0 to 250 times, 'b', a short random tail\n"
    "         heads      URLs, paths and dotted keys sharing heads of 10 to 120 bytes\n"
    "         runs       a run of '0' or '~' (0 to 300 bytes), maybe a run of '-', letters\n"
    "         urls       URLs of six hosts with long shared paths, then an item or a query\n"
    "         dna        A, C, G and T, lengths 20 to 100\n"
    "         digits     digits only, lengths 1 to 20\n"
    "         hugeline   one line of printable ASCII filling the whole size\n"
    "         nul        one line of NUL bytes filling the whole size\n"
    "         utf16      the words kind in UTF-16LE with a byte order mark, as Windows saves it\n"
    "         sorted, reversed, organpipe\n"
    "                    the random kind's lines in ascending, descending, or ascending then\n"
    "                    descending byte order (these hold the whole file in memory)\n"
    "  MEGABYTES  size in units of 2^20 bytes, fractions allowed; the file ends after the last\n"
    "             whole line that fits, so it falls short by less than one line\n"
    "  --seed N   unsigned 64-bit seed (default 1); same seed, same bytes\n"
    "  --lf       end lines with LF alone instead of CR LF\n";

int fail_with_usage(const char* message) {
    std::fprintf(stderr, "gen_lines: %s\n%s", message, usage_text);
    return 1;
}

bool read_megabytes(const char* text, std::uint64_t* limit) {
    char* end = nullptr;
    errno = 0;
    const double megabytes = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(megabytes) ||
        megabytes < 0.0 || megabytes > most_megabytes) {
        return false;
    }
    *limit = static_cast<std::uint64_t>(megabytes * 1048576.0);
    return true;
}

bool read_seed(const char* text, std::uint64_t* seed) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;  // strtoull would quietly accept a sign or blanks
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0) {
        return false;
    }
    *seed = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    job work;
    bool lf = false;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (argument == "--lf") {
            lf = true;
        } else if (argument == "--seed") {
            if (i + 1 >= argc || !read_seed(argv[i + 1], &work.seed)) {
                return fail_with_usage("--seed needs an unsigned decimal number");
            }
            ++i;
        } else if (argument.starts_with("--")) {
            std::fprintf(stderr, "gen_lines: unknown option %s\n%s", argv[i], usage_text);
            return 1;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 3) {
        return fail_with_usage("expected KIND MEGABYTES OUTPUT");
    }

    const std::string_view kind_name = positional[0];
    const kind_entry* kind = nullptr;
    for (const kind_entry& entry : kinds) {
        if (entry.name == kind_name) {
            kind = &entry;
        }
    }
    if (kind == nullptr) {
        std::fprintf(stderr, "gen_lines: unknown kind '%s'\n%s", positional[0], usage_text);
        return 1;
    }
    work.make = kind->make;
    work.fill = kind->fill;
    work.salt = kind->salt;
    if (kind->utf16) {
        // Every byte followed by a zero byte, the line end's too, as a UTF-16LE file holds it.
        work.line_end = lf ? std::string_view("\n\0", 2) : std::string_view("\r\0\n\0", 4);
        work.file_head = "\xff\xfe";
    } else {
        work.line_end = lf ? "\n" : "\r\n";
    }
    std::uint64_t limit = 0;
    if (!read_megabytes(positional[1], &limit)) {
        std::fprintf(stderr, "gen_lines: MEGABYTES must be a number from 0 to %.0f, not '%s'\n",
                     most_megabytes, positional[1]);
        return 1;
    }
    if (work.fill != nullptr && limit < work.line_end.size()) {
        limit = 0;  // too small for even the line end: no line, as for the other kinds
    }

    const char* const output_name = positional[2];
    std::FILE* output = std::fopen(output_name, "wb");
    if (output == nullptr) {
        std::fprintf(stderr, "gen_lines: cannot open %s for writing: %s\n", output_name,
                     std::strerror(errno));
        return 1;
    }
    // Chunks are written whole; a stdio buffer would only add a copy.
    std::setvbuf(output, nullptr, _IONBF, 0);

    work.tables = make_shared_tables(work.seed);
    byte_sink file{output};
    const bool written = kind->order == line_order::as_made
                             ? write_lines_file(work, limit, file)
                             : write_reordered_file(work, limit, kind->order, output);
    const int write_error = errno;
    const bool closed = std::fclose(output) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "gen_lines: cannot write %s: %s\n", output_name,
                     std::strerror(written ? errno : write_error));
        // A half-written data file would pass for a whole one; a device or pipe is not ours to
        // remove.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(output_name, ignored)) {
            std::remove(output_name);
        }
        return 1;
    }
    return 0;
}
